/*
 * Holds the field tables of the tabular import and export, one ordered list per entity, and hands
 * them out by entity code. The table is built once, on the first request, and is read-only from
 * then on. A caller gets its own list, so it may reorder, drop or move fields without touching the
 * table. The exporter starts from these lists and adapts the one for orders.
 */
#include "vel_domain/importexport/esquema.h"

#include <map>
#include <stdexcept>

namespace vel::domain::importexport {

namespace {

using T = TipoCampo;

// Shortens the table below: a field with just a key and a label is optional text. The views are
// copied into owned strings, so the entry does not depend on its arguments afterwards. To mark a
// field as required the type has to be written out too, because obligatorio comes last.
CampoImportExport campo(std::string_view clave, std::string_view etiqueta, std::string_view tipo = T::texto,
                        bool obligatorio = false) {
  return {std::string(clave), std::string(etiqueta), std::string(tipo), obligatorio};
}

// A static inside a function is initialised on first use, once even with several threads, and does
// not depend on the initialisation order of other source files. The std::less<> comparator lets
// campos_de search with a string_view without building a std::string.
const std::map<std::string, std::vector<CampoImportExport>, std::less<>>& esquema() {
  // The order inside each list is significant, while the order of the entities is not, as the map
  // sorts them by code. In orden the linea_ fields describe a single line of the document, so an
  // order with three lines takes three rows that share the same numero; columnas_exportables
  // leaves those fields out by that prefix, so a new line field must carry it. The keys of the
  // other fields double as model field names when exporting, unless the exporter computes the
  // column itself.
  static const std::map<std::string, std::vector<CampoImportExport>, std::less<>> kEsquema{
      {"cliente",
       {
           campo("nombre", "Nombre", T::texto, true),
           campo("apellidos", "Apellidos"),
           campo("razon_social", "Razón social"),
           campo("tipo", "Tipo (particular/empresa)", T::opcion),
           campo("nif", "NIF / CIF"),
           campo("email", "Email", T::email),
           campo("telefono", "Teléfono"),
           campo("direccion", "Dirección"),
           campo("codigo_postal", "Código postal"),
           campo("municipio", "Municipio"),
           campo("provincia", "Provincia"),
           campo("notas", "Notas"),
       }},
      {"vehiculo",
       {
           campo("matricula", "Matrícula", T::texto, true),
           campo("cliente_nif", "NIF del cliente"),
           campo("cliente_nombre", "Nombre del cliente"),
           campo("cliente_telefono", "Teléfono del cliente"),
           campo("vin_bastidor", "Bastidor (VIN)"),
           campo("marca", "Marca"),
           campo("modelo", "Modelo"),
           campo("version_comercial", "Versión comercial"),
           campo("anio_matriculacion", "Año de matriculación", T::entero),
           campo("combustible", "Combustible", T::opcion),
           campo("cilindrada_cc", "Cilindrada (cc)", T::entero),
           campo("potencia_kw", "Potencia (kW)", T::entero),
           campo("potencia_cv", "Potencia (CV)", T::entero),
           campo("codigo_motor", "Código de motor"),
           campo("distintivo_ambiental", "Distintivo ambiental", T::opcion),
           campo("fecha_ultima_itv", "Última ITV", T::fecha),
           campo("fecha_proxima_itv", "Próxima ITV", T::fecha),
           campo("km_actual", "Kilómetros actuales", T::entero),
           campo("fecha_proxima_revision", "Próxima revisión", T::fecha),
           campo("color", "Color"),
           campo("notas", "Notas"),
       }},
      {"producto",
       {
           campo("referencia", "Referencia", T::texto, true),
           campo("descripcion", "Descripción", T::texto, true),
           campo("codigo_barras", "Código de barras"),
           campo("familia", "Familia"),
           campo("tipo", "Tipo (recambio/mano_obra/tasa/servicio)", T::opcion),
           campo("stock_actual", "Stock actual", T::decimal),
           campo("stock_minimo", "Stock mínimo", T::decimal),
           campo("ubicacion", "Ubicación"),
           campo("precio_compra", "Precio de compra", T::decimal),
           campo("coste_medio", "Coste medio", T::decimal),
           campo("pvp", "PVP", T::decimal),
           campo("tipo_iva", "Tipo de IVA (%)", T::decimal),
           campo("activo", "Activo", T::booleano),
       }},
      {"orden",
       {
           campo("numero", "Referencia del documento en tu programa actual (sirve para agrupar líneas)", T::texto,
                 true),
           campo("cliente_nif", "NIF del cliente"),
           campo("cliente_nombre", "Nombre del cliente"),
           campo("cliente_telefono", "Teléfono del cliente"),
           campo("matricula", "Matrícula del vehículo"),
           campo("tipo", "Tipo de orden", T::opcion),
           campo("estado", "Estado", T::opcion),
           campo("fecha_apertura", "Fecha de apertura", T::fecha),
           campo("fecha_entrega_real", "Fecha de entrega", T::fecha),
           campo("km_entrada", "Kilómetros de entrada", T::entero),
           campo("descripcion_averia_cliente", "Avería indicada por el cliente"),
           campo("diagnostico", "Diagnóstico"),
           campo("observaciones", "Observaciones"),
           campo("linea_tipo", "Línea: tipo (mano_obra/recambio/tasa/texto)", T::opcion),
           campo("linea_descripcion", "Línea: descripción"),
           campo("linea_cantidad", "Línea: cantidad", T::decimal),
           campo("linea_precio_unitario", "Línea: precio unitario", T::decimal),
           campo("linea_descuento_pct", "Línea: descuento (%)", T::decimal),
           campo("linea_tipo_iva", "Línea: tipo de IVA (%)", T::decimal),
       }},
      {"factura",
       {
           campo("numero_completo", "Número completo", T::texto, true),
           campo("serie", "Serie"),
           campo("numero", "Número", T::entero),
           campo("tipo", "Tipo (F1/F2/R1)", T::opcion),
           campo("fecha_expedicion", "Fecha de expedición", T::fecha, true),
           campo("cliente_nombre", "Cliente (nombre, snapshot)"),
           campo("cliente_nif", "Cliente (NIF, snapshot)"),
           campo("cliente_direccion", "Cliente (dirección, snapshot)"),
           campo("matricula", "Matrícula del vehículo"),
           campo("base_imponible", "Base imponible", T::decimal),
           campo("cuota_iva", "Cuota de IVA", T::decimal),
           campo("total", "Total", T::decimal),
           campo("estado", "Estado (emitida/anulada)", T::opcion),
           campo("referencia_externa", "Referencia externa (CSV AEAT)"),
           campo("estado_cobro", "Estado de cobro", T::opcion),
           campo("fecha_cobro", "Fecha de cobro", T::fecha),
           campo("medio_cobro", "Medio de cobro", T::opcion),
       }},
  };
  // Returning a reference is sound because the table lives until the program ends.
  return kEsquema;
}

}  // namespace

// Codes are compared exactly, so "cliente" is found and "Cliente" is not. The return by value
// matters: columnas_exportables moves fields out of the result, which would empty the shared table
// if this gave a reference.
std::vector<CampoImportExport> campos_de(std::string_view entidad) {
  const auto& e = esquema();
  auto it = e.find(entidad);
  // An unknown code raises an error instead of giving an empty list, which a caller could take for
  // an entity without fields.
  if (it == e.end()) throw std::out_of_range("entidad de importación/exportación desconocida: " + std::string(entidad));
  return it->second;
}

}  // namespace vel::domain::importexport
