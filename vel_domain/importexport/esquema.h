#pragma once
// Field schema of the tabular import and export: for each entity, the ordered
// fields with their Spanish label, logical type and required mark. The order
// is the order of the mapping drop-downs and of the default export columns.
#include <string>
#include <string_view>
#include <vector>

namespace vel::domain::importexport {

// Logical types of a field (the `tipo` of CampoImportExport).
struct TipoCampo {
  static constexpr std::string_view texto = "texto";
  static constexpr std::string_view entero = "entero";
  static constexpr std::string_view decimal = "decimal";
  static constexpr std::string_view fecha = "fecha";
  static constexpr std::string_view booleano = "booleano";
  static constexpr std::string_view email = "email";
  static constexpr std::string_view opcion = "opcion";
};

struct CampoImportExport {
  std::string campo;
  std::string etiqueta;
  std::string tipo{TipoCampo::texto};
  bool obligatorio = false;

  bool operator==(const CampoImportExport&) const = default;
};

// The fields of an entity code of EntidadImportExport, as a fresh copy.
// Throws std::out_of_range for a code the schema does not hold.
std::vector<CampoImportExport> campos_de(std::string_view entidad);

}  // namespace vel::domain::importexport
