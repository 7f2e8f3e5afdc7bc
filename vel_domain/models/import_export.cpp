/*
 * Supplies the code and label lists for a recipe's mode, entity and format, and builds its display
 * text from the first two plus the name. The header's fields take their choices from these same
 * lists, so options and display text share one source.
 */
#include "vel_domain/models/import_export.h"

namespace vel::domain {

const orm::Choices& ModoImportExport::choices() {
  // Built on the first call and then reused, so the returned reference stays valid and does not
  // depend on the initialisation order of other globals.
  static const orm::Choices list{{std::string(importar), "Importar"}, {std::string(exportar), "Exportar"}};
  return list;
}

const orm::Choices& EntidadImportExport::choices() {
  static const orm::Choices list{{std::string(cliente), "Clientes"},
                                 {std::string(vehiculo), "Vehículos"},
                                 {std::string(producto), "Productos"},
                                 {std::string(orden), "Órdenes / albaranes"},
                                 {std::string(factura), "Facturas"}};
  return list;
}

const orm::Choices& FormatoImportExport::choices() {
  static const orm::Choices list{{std::string(csv), "CSV"},
                                 {std::string(xlsx), "Excel (XLSX)"},
                                 {std::string(contaplus), "ContaPlus"},
                                 {std::string(sage50), "Sage 50"},
                                 {std::string(contasol), "Contasol / DELSOL"}};
  return list;
}

std::string PlantillaImportExport::str() const {
  // An "import" recipe for "cliente" named "Alta" reads "Importar · Clientes · Alta"; formato is
  // not shown.
  return ModoImportExport::choices().label(modo.get()) + " · " + EntidadImportExport::choices().label(entidad.get()) +
         " · " + nombre.get();
}

}  // namespace vel::domain
