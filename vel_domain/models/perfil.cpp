/*
 * Checks that a profile's role and customer link agree, and builds the profile's display text.
 */
#include "vel_domain/models/perfil.h"

#include "vel_core/errors.h"

namespace vel::domain {

const orm::Choices& Rol::choices() {
  static const orm::Choices list{{std::string(admin), "Administrador"},
                                 {std::string(mecanico), "Mecánico"},
                                 {std::string(facturacion), "Facturación"},
                                 {std::string(cliente), "Cliente"}};
  return list;
}

void PerfilUsuario::clean() const {
  // Only the cliente role demands a customer; the other roles pass with or without one. The error
  // names the field, so a form can show it there.
  if (rol.get() == Rol::cliente && !cliente.has_value())
    throw core::ValidationError("cliente", "Un perfil con rol Cliente debe tener un Cliente asociado.");
}

std::string PerfilUsuario::str() const {
  const std::string& quien = nombre.get().empty() ? telefono_login.get() : nombre.get();
  return quien + " (" + Rol::choices().label(rol.get()) + ")";
}

}  // namespace vel::domain
