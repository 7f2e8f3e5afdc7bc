/*
 * Declares the supplier record as typed columns on top of the tenant base model, so a supplier
 * belongs to a workshop. Of the text columns only the name must be filled in; the rest may stay
 * empty, and a new supplier starts active.
 */
#pragma once
// A supplier of parts or services.
#include <string>

#include "vel_domain/models/base.h"

namespace vel::domain {

class Proveedor : public orm::Model<Proveedor, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain", .name = "Proveedor", .verbose = "Proveedor", .verbose_plural = "Proveedores"};
  }

  orm::Field<std::string> nombre{this, "nombre", orm::text(160)};
  // No constraint covers this number, so two suppliers may carry the same one.
  orm::Field<std::string> nif{this, "nif", orm::text(12).blank()};
  orm::Field<std::string> email{this, "email", orm::email().blank()};
  orm::Field<std::string> telefono{this, "telefono", orm::text(20).blank()};
  orm::Field<std::string> persona_contacto{this, "persona_contacto", orm::text(120).blank()};
  orm::Field<std::string> direccion{this, "direccion", orm::text(200).blank()};
  orm::Field<std::string> notas{this, "notas", orm::long_text().blank()};
  // Inactive suppliers are not offered for new orders.
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};

  std::string str() const override { return nombre; }
};

}  // namespace vel::domain
