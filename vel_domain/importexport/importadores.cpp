/*
 * Brings the rows of an uploaded file into one workshop as customers, products, vehicles and
 * repair orders. The column mapping is resolved once per run; each row is then coerced, checked
 * for its required fields and written in a savepoint of its own, so a refused row is noted in the
 * summary and the rest go on. Customers, products and vehicles are looked up by a key and updated
 * or created. Orders are handled by group of rows, and each group that succeeds becomes a new
 * order with its lines. Vehicles and orders share one way of finding or creating their owner.
 */
#include "vel_domain/importexport/importadores.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vel_core/datetime.h"
#include "vel_core/db/db.h"
#include "vel_core/text.h"
#include "vel_domain/importexport/coercion.h"
#include "vel_domain/importexport/esquema.h"
#include "vel_domain/importexport/exportadores.h"
#include "vel_domain/models/articulo.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_domain/services/numeracion.h"

namespace vel::domain::importexport {

namespace {

namespace db = core::db;
namespace text = core::text;
using nlohmann::json;

// A schema field fed by a file column.
struct Mapeado {
  // Held by value, because the schema list it is taken from is local to resolver_mapeo.
  CampoImportExport meta;
  std::string columna;
};

// The coerced values of one row, in mapping order.
using Valores = std::vector<std::pair<std::string, ValorCelda>>;

// The mapped fields of the entity in mapping order; a later entry for the
// same field replaces the column of the earlier one.
std::vector<Mapeado> resolver_mapeo(const json& mapeo, std::string_view entidad) {
  const std::vector<CampoImportExport> campos = campos_de(entidad);
  std::vector<Mapeado> out;
  // A mapping that is no array gives no fields, so the importers then refuse rows for lacking
  // their required data. Malformed entries, blank names and fields unknown to the schema are
  // dropped without an error.
  if (!mapeo.is_array()) return out;
  for (const json& entrada : mapeo) {
    if (!entrada.is_object()) continue;
    const auto c = entrada.find("campo");
    const auto col = entrada.find("columna");
    if (c == entrada.end() || col == entrada.end() || !c->is_string() || !col->is_string()) continue;
    const std::string campo = text::strip(c->get<std::string>());
    // Kept untrimmed, since this exact text is the key used to read the row; trimming serves only
    // to detect a blank one.
    const std::string columna = col->get<std::string>();
    if (campo.empty() || text::strip(columna).empty()) continue;
    const auto meta = std::find_if(campos.begin(), campos.end(), [&](const auto& m) { return m.campo == campo; });
    if (meta == campos.end()) continue;
    // The first entry fixes the position and the last one the column: nif from A, nombre from B,
    // nif from C gives nif from C, then nombre from B.
    const auto previo = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.meta.campo == campo; });
    if (previo != out.end())
      previo->columna = columna;
    else
      out.push_back({*meta, columna});
  }
  return out;
}

// Collects the stored codes, not their labels, except those in `fuera`; the sorting gives the
// error messages that list them a steady order.
std::vector<std::string> codigos(const orm::Choices& choices, std::initializer_list<std::string_view> fuera = {}) {
  std::vector<std::string> out;
  for (const auto& item : choices.items())
    if (std::find(fuera.begin(), fuera.end(), item.value) == fuera.end()) out.push_back(item.value);
  std::sort(out.begin(), out.end());
  return out;
}

// The accepted codes of a choice field of the entity, sorted by character code.
const std::vector<std::string>& permitidos(std::string_view entidad, std::string_view campo) {
  // Built on the first call and kept, so the references returned stay valid. An imported order
  // cannot come in as facturada or anulada, whose codes are left out here. A choice field missing
  // from this table gets the empty list, which makes valores_fila refuse whatever non-empty value
  // it carries, so a new choice field needs its entry.
  static const std::map<std::pair<std::string, std::string>, std::vector<std::string>> kCatalogos{
      {{"cliente", "tipo"}, codigos(TipoCliente::choices())},
      {{"producto", "tipo"}, codigos(TipoArticulo::choices())},
      {{"vehiculo", "combustible"}, codigos(Combustible::choices())},
      {{"vehiculo", "distintivo_ambiental"}, codigos(DistintivoAmbiental::choices())},
      {{"orden", "tipo"}, codigos(TipoOrden::choices())},
      {{"orden", "estado"}, codigos(EstadoOR::choices(), {EstadoOR::facturada, EstadoOR::anulada})},
      {{"orden", "linea_tipo"}, codigos(TipoLinea::choices())},
  };
  static const std::vector<std::string> kNinguno;
  const auto it = kCatalogos.find({std::string(entidad), std::string(campo)});
  return it == kCatalogos.end() ? kNinguno : it->second;
}

// The separator goes in only once there is text before it: "a" and "b" give "a, b".
std::string unir(const std::vector<std::string>& partes) {
  std::string out;
  for (const auto& p : partes) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// The row's values; the first failure raises ErrorCoercion with its reason.
Valores valores_fila(const FilaImport& fila, const std::vector<Mapeado>& mapeados, std::string_view entidad) {
  Valores out;
  out.reserve(mapeados.size());
  for (const Mapeado& m : mapeados) {
    // Trimming comes first so that the apostrophe, when there is one, is the first character seen
    // by the step below.
    std::string crudo = text::strip(fila[m.columna]);
    // The apostrophe that the export puts before a formula-like text.
    if (m.meta.tipo == TipoCampo::texto || m.meta.tipo == TipoCampo::email || m.meta.tipo == TipoCampo::opcion)
      crudo = quitar_neutralizacion(std::move(crudo));
    ValorCelda valor = coercer(crudo, m.meta.tipo);
    // An empty choice passes and later counts as no value. A non-empty one must equal a code
    // exactly, upper and lower case included.
    if (m.meta.tipo == TipoCampo::opcion && !crudo.empty()) {
      const auto& admitidos = permitidos(entidad, m.meta.campo);
      if (std::find(admitidos.begin(), admitidos.end(), crudo) == admitidos.end())
        throw ErrorCoercion("«" + crudo + "» no es un valor válido para «" + m.meta.etiqueta +
                            "» (admitidos: " + unir(admitidos) + ").");
    }
    // Empty values are kept in the list too; aplicar and valor are the ones that pass over them.
    out.emplace_back(m.meta.campo, std::move(valor));
  }
  return out;
}

// Only a missing value or an empty text counts as empty; a zero is a value and gets written.
bool vacio(const ValorCelda& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr && s->empty();
}

// The trimmed text of a field of the row ("" when unmapped or empty).
std::string texto(const Valores& valores, std::string_view campo) {
  for (const auto& [c, v] : valores)
    if (c == campo) {
      // A value coerced to something other than text also gives "", so this suits text fields
      // only; use valor for numbers and dates.
      if (const auto* s = std::get_if<std::string>(&v)) return text::strip(*s);
      return {};
    }
  return {};
}

// Null both for an unmapped field and for an empty cell. The pointer looks into `valores` and must
// not outlive it.
const ValorCelda* valor(const Valores& valores, std::string_view campo) {
  for (const auto& [c, v] : valores)
    if (c == campo) return vacio(v) ? nullptr : &v;
  return nullptr;
}

// The visitor is instantiated for each alternative of ValorCelda, so a type added there needs a
// matching orm::Value constructor or this stops compiling.
orm::Value a_valor(const ValorCelda& v) {
  return std::visit([](const auto& x) -> orm::Value { return orm::Value(x); }, v);
}

// Writes the non-empty values over the record, skipping `fuera`.
void aplicar(orm::Record& registro, const Valores& valores, std::initializer_list<std::string_view> fuera = {}) {
  for (const auto& [campo, v] : valores) {
    // An empty cell leaves the record's field as it was, so an import can fill or replace data but
    // not blank it. `fuera` holds the fields the caller writes itself and those that are not the
    // record's own.
    if (vacio(v) || std::find(fuera.begin(), fuera.end(), campo) != fuera.end()) continue;
    registro.set_value(campo, a_valor(v));
  }
}

// Sets `campo` of the record from the row's field `origen` when it has a value.
void poner(orm::Record& registro, std::string_view campo, const Valores& valores, std::string_view origen) {
  // Lets the file's field and the record's differ in name, as linea_cantidad and cantidad do;
  // without a value the record keeps what it had, the default in a new one.
  if (const ValorCelda* v = valor(valores, origen)) registro.set_value(campo, a_valor(*v));
}

// Saves without the blank and choice rules: the importers check what they
// require themselves, and what the storage refuses becomes the row's error.
void guardar(orm::Record& registro) { registro.save({.full_validation = false}); }

std::string alias_de(const orm::Meta& meta) { return db::alias_for(meta.label, db::Operation::write); }

// Makes "1234-bcd" and "1234 BCD" the same "1234BCD". The result is used both to search and to
// store, and the two must keep using the same form or a second import would not find the vehicle.
std::string normalizar_matricula(std::string_view crudo) {
  std::string out;
  for (char c : text::upper(crudo))
    if (c != ' ' && c != '\t' && c != '-' && c != '\r' && c != '\n') out += c;
  return out;
}

// Stays within the workshop and, when several records match, takes the one with the lowest id, so
// repeated runs choose the same one. Callers check that the key has text before searching.
template <class T>
std::optional<T> primero_vivo(const Taller& taller, std::initializer_list<orm::Lookup> lookups) {
  return T::objects().filter({{"taller", taller.id.get()}}).filter(lookups).order_by({"id"}).first();
}

// A failure of one row: the reason recorded, with its prefix when it came
// from saving.
class FalloFila : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The owner of an imported vehicle or order (see importar_vehiculos).
Cliente resolver_propietario(const Taller& taller, const Valores& valores) {
  // Tries the nif, then name and phone together, and creates a customer when neither finds one. An
  // existing customer is returned untouched: the row's other data is not written over it.
  const std::string nif = texto(valores, "cliente_nif");
  const std::string nombre = texto(valores, "cliente_nombre");
  const std::string telefono = texto(valores, "cliente_telefono");
  if (!nif.empty())
    if (auto c = primero_vivo<Cliente>(taller, {{"nif", nif}})) return std::move(*c);
  // Also reached when a nif was given but found nobody. Both values are required, since a name
  // alone may belong to several people.
  if (!nombre.empty() && !telefono.empty())
    if (auto c = primero_vivo<Cliente>(taller, {{"nombre", nombre}, {"telefono", telefono}})) return std::move(*c);
  Cliente c;
  c.taller = taller.id.get();
  if (!nif.empty()) c.nif = nif;
  if (!telefono.empty()) c.telefono = telefono;
  // Without a name, nif "X1" gives "Cliente importado X1"; without either, plain "Cliente
  // importado".
  c.nombre = !nombre.empty() ? nombre : nif.empty() ? std::string("Cliente importado") : "Cliente importado " + nif;
  // Runs inside the caller's savepoint, so a customer created here disappears if the vehicle or
  // order then fails.
  guardar(c);
  return c;
}

// Runs the row's write in a savepoint; a failure is recorded with `prefijo`
// and undone. Returns whether the row was written.
template <class F>
bool en_savepoint(ResumenImport& resumen, int numero, const std::string& alias, std::string_view prefijo, F&& fn) {
  try {
    // Declared inside the try so that unwinding closes it before the handler runs; the error is
    // recorded once the row's writes are gone.
    db::Atomic savepoint(alias);
    fn();
    return true;
  } catch (const std::exception& e) {
    resumen.registrar_error(numero, std::string(prefijo) + e.what());
    return false;
  }
}

// The row's values, or the reason recorded as its error.
std::optional<Valores> leer_fila(ResumenImport& resumen, const FilaImport& fila, const std::vector<Mapeado>& mapeados,
                                 std::string_view entidad) {
  try {
    // Only coercion failures belong to the row; another kind of exception leaves the function and
    // ends the import.
    return valores_fila(fila, mapeados, entidad);
  } catch (const ErrorCoercion& e) {
    resumen.registrar_error(fila.numero(), e.what());
    return std::nullopt;
  }
}

constexpr std::string_view kNoGuardado = "No se pudo guardar: ";
constexpr std::string_view kOrdenNoImportada = "No se pudo importar la orden: ";
constexpr std::string_view kFaltaMatricula = "Falta la matrícula del vehículo (obligatoria).";

}  // namespace

// Finds the customer by nif, or by name and phone when the row has no nif; a row with too little
// for either search creates one. Rows see what earlier ones wrote: two rows with the same new nif
// count as one created and one updated.
ResumenImport importar_clientes(const std::vector<FilaImport>& filas, const json& mapeo, const Taller& taller) {
  ResumenImport resumen;
  const auto mapeados = resolver_mapeo(mapeo, "cliente");
  const std::string alias = alias_de(Cliente::model_meta());
  for (const FilaImport& fila : filas) {
    auto valores = leer_fila(resumen, fila, mapeados, "cliente");
    if (!valores) continue;
    std::string nombre = texto(*valores, "nombre");
    const std::string razon_social = texto(*valores, "razon_social");
    if (nombre.empty() && razon_social.empty()) {
      resumen.registrar_error(fila.numero(), "Falta el nombre del cliente (obligatorio).");
      continue;
    }
    // Done before the search, so the business name also serves as the name in the lookup by name
    // and phone.
    if (nombre.empty()) nombre = razon_social;
    const std::string nif = texto(*valores, "nif");
    const std::string telefono = texto(*valores, "telefono");
    bool creada = false;
    const bool ok = en_savepoint(resumen, fila.numero(), alias, kNoGuardado, [&] {
      std::optional<Cliente> c;
      // A row with a nif is matched by it alone: an unknown nif creates a customer even if name
      // and phone coincide with an existing one.
      if (!nif.empty())
        c = primero_vivo<Cliente>(taller, {{"nif", nif}});
      else if (!telefono.empty())
        c = primero_vivo<Cliente>(taller, {{"nombre", nombre}, {"telefono", telefono}});
      creada = !c.has_value();
      if (creada) {
        c.emplace();
        c->taller = taller.id.get();
      }
      // The name is left out because the resolved one, possibly taken from razon_social, is
      // written just below, on updates too.
      aplicar(*c, *valores, {"nombre"});
      c->nombre = nombre;
      guardar(*c);
    });
    // `creada` is set inside the savepoint and may be true for a row that then failed, so it is
    // read only after `ok`.
    if (ok) ++(creada ? resumen.creadas : resumen.actualizadas);
  }
  return resumen;
}

// The reference is the key within the workshop, so a repeated reference updates the product
// instead of adding another.
ResumenImport importar_productos(const std::vector<FilaImport>& filas, const json& mapeo, const Taller& taller) {
  ResumenImport resumen;
  const auto mapeados = resolver_mapeo(mapeo, "producto");
  const std::string alias = alias_de(Articulo::model_meta());
  for (const FilaImport& fila : filas) {
    auto valores = leer_fila(resumen, fila, mapeados, "producto");
    if (!valores) continue;
    const std::string referencia = texto(*valores, "referencia");
    if (referencia.empty()) {
      resumen.registrar_error(fila.numero(), "Falta la referencia del producto (obligatoria).");
      continue;
    }
    // Required for updates as well, even though an empty cell would have left the stored
    // description alone.
    if (texto(*valores, "descripcion").empty()) {
      resumen.registrar_error(fila.numero(), "Falta la descripción del producto (obligatoria).");
      continue;
    }
    bool creada = false;
    const bool ok = en_savepoint(resumen, fila.numero(), alias, kNoGuardado, [&] {
      std::optional<Articulo> a = primero_vivo<Articulo>(taller, {{"referencia", referencia}});
      creada = !a.has_value();
      if (creada) {
        a.emplace();
        a->taller = taller.id.get();
      }
      aplicar(*a, *valores, {"referencia"});
      a->referencia = referencia;
      guardar(*a);
    });
    if (ok) ++(creada ? resumen.creadas : resumen.actualizadas);
  }
  return resumen;
}

// The normalised plate is the key. The owner columns matter only when the vehicle is created.
ResumenImport importar_vehiculos(const std::vector<FilaImport>& filas, const json& mapeo, const Taller& taller) {
  ResumenImport resumen;
  const auto mapeados = resolver_mapeo(mapeo, "vehiculo");
  const std::string alias = alias_de(Vehiculo::model_meta());
  for (const FilaImport& fila : filas) {
    auto valores = leer_fila(resumen, fila, mapeados, "vehiculo");
    if (!valores) continue;
    const std::string matricula = normalizar_matricula(texto(*valores, "matricula"));
    if (matricula.empty()) {
      resumen.registrar_error(fila.numero(), std::string(kFaltaMatricula));
      continue;
    }
    bool creada = false;
    const bool ok = en_savepoint(resumen, fila.numero(), alias, kNoGuardado, [&] {
      std::optional<Vehiculo> v = primero_vivo<Vehiculo>(taller, {{"matricula", matricula}});
      creada = !v.has_value();
      if (creada) {
        v.emplace();
        v->taller = taller.id.get();
        // An existing vehicle keeps its owner, whatever customer the row names.
        v->cliente = resolver_propietario(taller, *valores).id.get();
      }
      // The cliente_ fields describe the owner and are not fields of the vehicle; the plate is
      // written below in its normalised form.
      aplicar(*v, *valores, {"matricula", "cliente_nif", "cliente_nombre", "cliente_telefono"});
      v->matricula = matricula;
      guardar(*v);
    });
    if (ok) ++(creada ? resumen.creadas : resumen.actualizadas);
  }
  return resumen;
}

// The first row of a group supplies the order's header and every row may supply a line. Existing
// orders are not searched for: the source reference only groups rows, and importing a file again
// creates its orders again.
ResumenImport importar_ordenes(const std::vector<FilaImport>& filas, const json& mapeo, const Taller& taller) {
  ResumenImport resumen;
  const auto mapeados = resolver_mapeo(mapeo, "orden");
  const std::string alias = alias_de(OrdenReparacion::model_meta());

  // Groups by the previous program's reference, in order of first
  // occurrence; rows without one are orders of their own, after the groups.
  std::vector<std::vector<const FilaImport*>> grupos;
  {
    const auto col =
        std::find_if(mapeados.begin(), mapeados.end(), [](const auto& m) { return m.meta.campo == "numero"; });
    std::map<std::string, std::size_t> por_referencia;
    std::vector<std::vector<const FilaImport*>> sueltas;
    for (const FilaImport& fila : filas) {
      // Read raw, before coercion, but trimmed and stripped of the export's apostrophe as
      // valores_fila does, so equal references fall together.
      const std::string ref =
          col == mapeados.end() ? std::string() : quitar_neutralizacion(text::strip(fila[col->columna]));
      if (ref.empty()) {
        sueltas.push_back({&fila});
        continue;
      }
      // The map holds each reference's index in `grupos`, which keeps the order. References A,
      // none, B, A give the groups A (rows 1 and 4), B (row 3) and finally row 2 alone.
      const auto [it, nuevo] = por_referencia.try_emplace(ref, grupos.size());
      if (nuevo) grupos.emplace_back();
      grupos[it->second].push_back(&fila);
    }
    for (auto& s : sueltas) grupos.push_back(std::move(s));
  }

  for (const auto& grupo : grupos) {
    // Errors of the whole group are reported under its first row, even when a later row caused
    // them.
    const int numero = grupo.front()->numero();
    std::vector<Valores> lineas;
    try {
      // The first row is coerced ahead of the others so that a missing plate is reported before
      // any error in the later rows.
      const Valores cabecera = valores_fila(*grupo.front(), mapeados, "orden");
      if (normalizar_matricula(texto(cabecera, "matricula")).empty()) {
        resumen.registrar_error(numero, std::string(kFaltaMatricula));
        continue;
      }
      // All rows are coerced before anything is written; one bad cell discards the whole order
      // rather than leaving it short of a line.
      for (const FilaImport* fila : grupo) lineas.push_back(valores_fila(*fila, mapeados, "orden"));
    } catch (const ErrorCoercion& e) {
      resumen.registrar_error(numero, e.what());
      continue;
    }
    const Valores& cabecera = lineas.front();
    const std::string matricula = normalizar_matricula(texto(cabecera, "matricula"));
    const bool ok = en_savepoint(resumen, numero, alias, kOrdenNoImportada, [&] {
      // Resolved from the header even if the vehicle already exists, so the order's customer can
      // differ from the vehicle's owner, which is not changed.
      const Cliente cliente = resolver_propietario(taller, cabecera);
      std::optional<Vehiculo> vehiculo = primero_vivo<Vehiculo>(taller, {{"matricula", matricula}});
      if (!vehiculo) {
        vehiculo.emplace();
        vehiculo->taller = taller.id.get();
        vehiculo->matricula = matricula;
        vehiculo->cliente = cliente.id.get();
        guardar(*vehiculo);
      }
      OrdenReparacion orden;
      orden.taller = taller.id.get();
      orden.cliente = cliente.id.get();
      orden.vehiculo = vehiculo->id.get();
      for (std::string_view campo :
           {"tipo", "estado", "km_entrada", "descripcion_averia_cliente", "diagnostico", "observaciones"})
        poner(orden, campo, cabecera, campo);
      // Dates given for instants are the midnight that begins the day in Madrid.
      for (std::string_view campo : {"fecha_apertura", "fecha_entrega_real"})
        if (const ValorCelda* v = valor(cabecera, campo))
          if (const auto* d = std::get_if<core::Date>(v)) orden.set_value(campo, core::from_madrid(*d, {}));
      // The order gets a number of this system, not the file's. It must be saved here, before the
      // loop, because the lines refer to its id.
      services::asignar_numero_y_guardar(orden);

      bool alguna = false;
      for (std::size_t p = 0; p < lineas.size(); ++p) {
        const std::string descripcion = texto(lineas[p], "linea_descripcion");
        if (descripcion.empty()) continue;
        LineaDocumento l;
        l.taller = taller.id.get();
        l.orden_reparacion = orden.id.get();
        l.descripcion = descripcion;
        // The row's position within its group. Rows without a description leave a gap: if the
        // second of three has none, the lines get 0 and 2, still in file order.
        l.orden = static_cast<std::int64_t>(p);
        poner(l, "tipo", lineas[p], "linea_tipo");
        poner(l, "cantidad", lineas[p], "linea_cantidad");
        poner(l, "precio_unitario", lineas[p], "linea_precio_unitario");
        poner(l, "descuento_pct", lineas[p], "linea_descuento_pct");
        poner(l, "tipo_iva", lineas[p], "linea_tipo_iva");
        guardar(l);
        alguna = true;
      }
      // Thrown rather than recorded directly, so that the savepoint also undoes the order and any
      // customer or vehicle created for it.
      if (!alguna) throw FalloFila("La orden no tiene ninguna línea con descripción.");
    });
    if (ok) ++resumen.creadas;
  }
  return resumen;
}

}  // namespace vel::domain::importexport
