/*
 * Declares the customer record, its two kinds and the plain value that carries a fiscal identity.
 * A customer can hold two identities: its own, made from the name, nif and address parts, and that
 * of a company billed in its place, kept in the three `_facturacion` fields. datos_fiscales
 * chooses between them and returns strings of its own, so later edits to the customer do not reach
 * a result already taken.
 */
#pragma once
// A workshop's customer, person or company.
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"

namespace vel::domain {

// These codes are what Cliente::tipo stores, so changing one leaves existing rows with a value
// outside choices(). The fiscal methods do not look at the kind.
struct TipoCliente {
  static constexpr std::string_view particular = "particular";
  static constexpr std::string_view empresa = "empresa";
  static const orm::Choices& choices();
};

// The fiscal identity copied onto an invoice.
struct DatosFiscales {
  std::string nombre;
  std::string nif;
  // A single line: direccion_facturacion as entered, or the customer's address parts joined by
  // direccion_fiscal.
  std::string direccion;
  // Compares the three texts exactly, so a difference in case or spacing makes two identities
  // unequal.
  bool operator==(const DatosFiscales&) const = default;
};

class Cliente : public orm::Model<Cliente, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    // With taller and activo fixed, the index yields rows already sorted by nombre and apellidos,
    // and id settles the order of namesakes.
    return {.app = "vel_domain",
            .name = "Cliente",
            .verbose = "Cliente",
            .verbose_plural = "Clientes",
            // The customer list: one workshop's live customers by name.
            .indexes = {{.name = "idx_cliente_listado",
                         .fields = {"taller", "activo", "nombre", "apellidos", "id"},
                         .live_only = true}}};
  }

  // "particular" fills all 10 characters, so a longer code needs a wider column.
  orm::Field<std::string> tipo{this, "tipo", orm::text(10).choices(TipoCliente::choices()),
                               std::string(TipoCliente::particular)};
  orm::Field<std::string> nombre{this, "nombre", orm::text(120)};
  orm::Field<std::string> apellidos{this, "apellidos", orm::text(120).blank()};
  // When set, it replaces nombre and apellidos in nombre_fiscal, and so in str() as well.
  orm::Field<std::string> razon_social{this, "razon_social", orm::text(160).blank()};
  orm::Field<std::string> nif{this, "nif", orm::text(12).blank()};
  orm::Field<std::string> email{this, "email", orm::email().blank()};
  orm::Field<std::string> telefono{this, "telefono", orm::text(20).blank()};
  orm::Field<std::string> direccion{this, "direccion", orm::text(200).blank()};
  orm::Field<std::string> codigo_postal{this, "codigo_postal", orm::text(10).blank()};
  orm::Field<std::string> municipio{this, "municipio", orm::text(100).blank()};
  orm::Field<std::string> provincia{this, "provincia", orm::text(100).blank()};
  // The consents are separate flags that start false, so each has to be given explicitly.
  orm::Field<bool> consentimiento_rgpd{this, "consentimiento_rgpd", orm::boolean(), false};
  orm::Field<bool> consiente_comercial{this, "consiente_comercial", orm::boolean(), false};
  orm::Field<bool> consiente_recordatorios{this, "consiente_recordatorios", orm::boolean(), false};
  orm::Field<std::string> politica_version{this, "politica_version", orm::text(20).blank()};
  orm::Field<std::optional<core::Date>> consentimiento_en{this, "consentimiento_en", orm::date().null().blank()};
  orm::Field<std::string> notas{this, "notas", orm::long_text().blank()};
  orm::Field<bool> activo{this, "activo",
                          orm::boolean().help("Desmarca si el cliente ya no viene al taller. Su histórico (vehículos, "
                                              "OR, facturas) no se toca; distinto del borrado."),
                          true};
  orm::Field<std::string> importado_de{this, "importado_de", orm::text(20).blank().index()};
  orm::Field<std::string> importado_ref{
      this, "importado_ref",
      orm::text(40).blank().help("Id/nº de este registro en el programa de origen (trazabilidad).")};
  // This and nif_facturacion must both be filled before datos_fiscales uses the company;
  // direccion_facturacion is not part of that test and may be empty.
  orm::Field<std::string> razon_social_facturacion{
      this, "razon_social_facturacion",
      orm::text(160)
          .blank()
          .verbose("Razón social (facturación como empresa)")
          .help("Nombre fiscal de la empresa a la que se puede facturar en vez de al cliente.")};
  orm::Field<std::string> nif_facturacion{this, "nif_facturacion",
                                          orm::text(12).blank().verbose("CIF/NIF (facturación como empresa)")};
  orm::Field<std::string> direccion_facturacion{
      this, "direccion_facturacion",
      orm::text(250)
          .blank()
          .verbose("Dirección (facturación como empresa)")
          .help("Domicilio fiscal de la empresa, en una sola línea (mismo formato que el snapshot de la factura).")};

  // Both company fields are non-blank once trimmed.
  bool tiene_datos_facturacion_empresa() const;
  // razon_social, else "nombre apellidos" trimmed.
  std::string nombre_fiscal() const;
  // "direccion, codigo_postal municipio, provincia" without the empty parts.
  std::string direccion_fiscal() const;
  // The company's identity when asked for and complete, else the customer's own.
  DatosFiscales datos_fiscales(bool usar_empresa = false) const;

  std::string str() const override { return nombre_fiscal(); }
};

}  // namespace vel::domain
