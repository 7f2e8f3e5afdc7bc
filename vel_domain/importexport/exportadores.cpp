/*
 * Turns the records of one workshop into the bytes of a CSV or XLSX file. exportar checks its
 * arguments, settles the columns, has leer produce a grid of texts and passes that grid to the
 * writer of the chosen format. leer queries the main records, loads the related customers,
 * vehicles or series in batches, and formats each cell by the type of its column. Both writers
 * rely on every row having one cell per column, in column order. The formula guard applies to the
 * CSV alone, and its inverse is kept next to it so that the two stay matched.
 */
#include "vel_domain/importexport/exportadores.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "vel_core/decimal.h"
#include "vel_core/text.h"
#include "vel_domain/models/articulo.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/factura.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/serie.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::domain::importexport {

namespace {

using core::Date;
using core::Instant;

// exportar accepts just these codes. The check matters because leer treats whatever it does not
// recognise as factura; a new entity needs a branch there as well as an entry here.
const std::vector<std::string_view> kEntidades{"cliente", "vehiculo", "producto", "orden", "factura"};

// 5 gives "05" and 12 gives "12"; meant for days and months.
std::string dos_digitos(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string fecha_es(const Date& d) {
  // The year is padded to four digits, so year 987 is written "0987" and the text keeps the form
  // dd/mm/yyyy.
  std::string anio = std::to_string(d.year());
  while (anio.size() < 4) anio.insert(0, "0");
  return dos_digitos(d.day()) + "/" + dos_digitos(d.month()) + "/" + anio;
}

// A value as the text of its column's type.
std::string formatear(const orm::Value& v, std::string_view tipo) {
  // A null becomes an empty text, which the XLSX writer then leaves as an unwritten cell.
  if (v.is_null()) return {};
  // Decimal columns get two places and a comma: 1234.5 becomes "1234,50", and the tie 2.345 goes
  // to the even neighbour, "2,34". There is no thousands separator. A decimal value in a column of
  // another type skips this and is written further down with its own digits.
  if (tipo == TipoCampo::decimal && v.is<core::Decimal>()) {
    std::string s = v.as<core::Decimal>().quantize(2, core::Rounding::half_even).to_string();
    std::replace(s.begin(), s.end(), '.', ',');
    return s;
  }
  if (v.is<Date>()) return fecha_es(v.as<Date>());
  // The moment is turned into a local calendar day first, so one shortly before midnight UTC may
  // show the following day.
  if (v.is<Instant>()) return fecha_es(core::local_date(v.as<Instant>()));
  if (v.is<bool>()) return v.as<bool>() ? "Sí" : "No";
  if (v.is<std::int64_t>()) return std::to_string(v.as<std::int64_t>());
  if (v.is<std::string>()) return v.as<std::string>();
  if (v.is<core::Decimal>()) return v.as<core::Decimal>().to_string();
  if (v.is<core::Uuid>()) return v.as<core::Uuid>().str();
  return {};
}

// A customer's text form, empty without one.
std::string nombre_cliente(const Cliente* c) { return c == nullptr ? std::string() : c->nombre_fiscal(); }

// The workshop's rows with those ids, LOTE_IDS per query: an IN-list takes
// one parameter per id, and PostgreSQL refuses more than 65,535.
template <class T>
std::unordered_map<std::string, T> por_id(const Taller& taller, const std::vector<core::Uuid>& ids) {
  std::unordered_map<std::string, T> out;
  // 25,000 ids make three queries of 10,000, 10,000 and 5,000; the min keeps the last batch inside
  // the vector. No ids means no query at all.
  for (std::size_t i = 0; i < ids.size(); i += detalle::LOTE_IDS) {
    const std::vector<core::Uuid> lote(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                       ids.begin() + static_cast<std::ptrdiff_t>(std::min(i + detalle::LOTE_IDS, ids.size())));
    for (T& r : T::todos().filter({{"taller", taller.id.get()}, {"id__in", lote}}).all()) {
      // The key is taken before the record is moved away. Ids may repeat, as when one customer
      // owns several vehicles; emplace keeps the first copy if a later batch brings the same
      // record again.
      const std::string clave = r.id.get().str();
      out.emplace(clave, std::move(r));
    }
  }
  return out;
}

// Returns a pointer into the map, valid as long as the map lives. An empty reference and an id
// that was not loaded both give nullptr, and the callers write an empty cell for either.
template <class T>
const T* buscar(const std::unordered_map<std::string, T>& m, const orm::Ref<T>& ref) {
  if (!ref.has_value()) return nullptr;
  const auto it = m.find(ref.id().str());
  return it == m.end() ? nullptr : &it->second;
}

// The rows of text of the chosen columns, one per live record in order.
using Filas = std::vector<std::vector<std::string>>;

template <class T>
orm::Query<T> consulta(const Taller& taller, std::string_view campo_fecha, bool es_instante,
                       const std::optional<Date>& desde, const std::optional<Date>& hasta,
                       std::vector<std::string> orden) {
  auto q = T::objects().filter({{"taller", taller.id.get()}});
  const std::string c(campo_fecha);
  // For a moment the range is half open: with hasta on 5 March the limit is the start of 6 March,
  // Madrid time, so the whole last day is included. A "less or equal" against 5 March would lose
  // nearly all of it.
  if (es_instante) {
    if (desde) q = q.filter({{c + "__gte", core::from_madrid(*desde, {})}});
    if (hasta) q = q.filter({{c + "__lt", core::from_madrid(hasta->add_days(1), {})}});
  } else {
    // A plain date has no time of day, so both ends can be compared inclusively.
    if (desde) q = q.filter({{c + "__gte", *desde}});
    if (hasta) q = q.filter({{c + "__lte", *hasta}});
  }
  // The id breaks ties, so that records with equal names or numbers keep the same order from one
  // export to the next.
  orden.push_back("id");
  return q.order_by(std::move(orden));
}

// Every column of a record: the special ones by `especial`, the rest by name.
template <class T, class F>
Filas filas_de(const std::vector<T>& registros, const std::vector<CampoImportExport>& cols, F&& especial) {
  Filas out;
  out.reserve(registros.size());
  for (const T& r : registros) {
    std::vector<std::string> fila;
    fila.reserve(cols.size());
    for (const auto& col : cols) {
      // No value from especial means "not mine", and the field is read from the record by name. A
      // null Value is an answer in itself and gives an empty cell, so a special column without
      // data must return orm::Value() and not nullopt.
      std::optional<orm::Value> v = especial(r, col.campo);
      fila.push_back(formatear(v ? *v : r.get_value(col.campo), col.tipo));
    }
    out.push_back(std::move(fila));
  }
  return out;
}

// The three owner columns shared by vehicles and orders, none of them read from the record itself.
// Without a customer they come out empty; any other column gets nullopt, so the caller goes on
// with its own cases.
std::optional<orm::Value> propietario(const Cliente* c, std::string_view campo) {
  if (campo == "cliente_nif") return c ? orm::Value(c->nif.get()) : orm::Value();
  if (campo == "cliente_telefono") return c ? orm::Value(c->telefono.get()) : orm::Value();
  if (campo == "cliente_nombre") return orm::Value(nombre_cliente(c));
  return std::nullopt;
}

// Builds the text grid for an entity. Related records are loaded together before the rows are
// formatted, instead of one query per row; the maps stay alive during filas_de because the lambdas
// hold references to them.
Filas leer(std::string_view entidad, const std::vector<CampoImportExport>& cols, const Taller& taller,
           const std::optional<Date>& desde, const std::optional<Date>& hasta) {
  // For entities whose columns are all plain fields of the record.
  const auto nada = [](const auto&, std::string_view) { return std::optional<orm::Value>(); };
  if (entidad == "cliente")
    return filas_de(consulta<Cliente>(taller, "creado_en", true, desde, hasta, {"nombre", "apellidos"}).all(), cols,
                    nada);
  if (entidad == "producto")
    return filas_de(consulta<Articulo>(taller, "creado_en", true, desde, hasta, {"referencia"}).all(), cols, nada);
  if (entidad == "vehiculo") {
    const auto vehiculos = consulta<Vehiculo>(taller, "creado_en", true, desde, hasta, {"matricula"}).all();
    std::vector<core::Uuid> ids;
    for (const auto& v : vehiculos)
      if (v.cliente.has_value()) ids.push_back(v.cliente.id());
    const auto clientes = por_id<Cliente>(taller, ids);
    return filas_de(vehiculos, cols, [&](const Vehiculo& v, std::string_view campo) {
      return propietario(buscar(clientes, v.cliente), campo);
    });
  }
  if (entidad == "orden") {
    const auto ordenes = consulta<OrdenReparacion>(taller, "fecha_apertura", true, desde, hasta, {"numero"}).all();
    std::vector<core::Uuid> ids_c, ids_v;
    // Customer and vehicle are optional in this loop; an order without one adds no id and its
    // cells stay empty.
    for (const auto& o : ordenes) {
      if (o.cliente.has_value()) ids_c.push_back(o.cliente.id());
      if (o.vehiculo.has_value()) ids_v.push_back(o.vehiculo.id());
    }
    const auto clientes = por_id<Cliente>(taller, ids_c);
    const auto vehiculos = por_id<Vehiculo>(taller, ids_v);
    return filas_de(ordenes, cols, [&](const OrdenReparacion& o, std::string_view campo) -> std::optional<orm::Value> {
      if (auto v = propietario(buscar(clientes, o.cliente), campo)) return v;
      if (campo == "matricula") {
        const Vehiculo* v = buscar(vehiculos, o.vehiculo);
        return v ? orm::Value(v->matricula.get()) : orm::Value();
      }
      // These totals are calculated by the order's own methods; the keys must match those that
      // columnas_exportables adds.
      if (campo == "base_imponible") return orm::Value(o.base_imponible());
      if (campo == "total_iva") return orm::Value(o.total_iva());
      if (campo == "total") return orm::Value(o.total());
      return std::nullopt;
    });
  }
  // factura
  const auto facturas = consulta<Factura>(taller, "fecha_expedicion", false, desde, hasta, {"numero_completo"}).all();
  std::vector<core::Uuid> ids_s, ids_v;
  for (const auto& f : facturas) {
    if (f.serie.has_value()) ids_s.push_back(f.serie.id());
    if (f.vehiculo.has_value()) ids_v.push_back(f.vehiculo.id());
  }
  const auto series = por_id<Serie>(taller, ids_s);
  const auto vehiculos = por_id<Vehiculo>(taller, ids_v);
  return filas_de(facturas, cols, [&](const Factura& f, std::string_view campo) -> std::optional<orm::Value> {
    // The column shows the text form of the series instead of the reference stored in the invoice.
    if (campo == "serie") {
      const Serie* s = buscar(series, f.serie);
      return s ? orm::Value(s->str()) : orm::Value(std::string());
    }
    if (campo == "matricula") {
      const Vehiculo* v = buscar(vehiculos, f.vehiculo);
      return v ? orm::Value(v->matricula.get()) : orm::Value(std::string());
    }
    return std::nullopt;
  });
}

// Tells which columns hold free text and therefore go through the formula guard in the CSV. Dates,
// numbers and booleans are produced by formatear in fixed forms.
bool es_texto(std::string_view tipo) {
  return tipo == TipoCampo::texto || tipo == TipoCampo::email || tipo == TipoCampo::opcion;
}

std::string escribir_csv(const std::vector<CampoImportExport>& cols, const Filas& filas, std::string_view delim) {
  // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding and show accents
  // properly.
  std::string out = "\xEF\xBB\xBF";
  std::vector<std::string> cabecera;
  for (const auto& c : cols) cabecera.push_back(c.etiqueta);
  out += registro_csv(cabecera, delim) + "\r\n";
  for (const auto& fila : filas) {
    std::vector<std::string> campos;
    campos.reserve(fila.size());
    // A cell and its column share the index i. In a text column "=1+1" is written as "'=1+1",
    // while numeric columns are copied as they are.
    for (std::size_t i = 0; i < fila.size(); ++i)
      campos.push_back(es_texto(cols[i].tipo) ? neutralizar_formula(fila[i]) : fila[i]);
    out += registro_csv(campos, delim) + "\r\n";
  }
  return out;
}

// XLSX cells cannot hold control characters other than tab, LF and CR: they
// are left out.
std::string apto_xlsx(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
  return out;
}

std::string escribir_xlsx(std::string_view entidad, const std::vector<CampoImportExport>& cols, const Filas& filas) {
  // libxlsxwriter writes to a file: a private temporary one, read back and removed.
  std::string plantilla = (std::filesystem::temp_directory_path() / "vel-export-XXXXXX").string();
  // mkstemp creates the file and replaces the X's in the string itself, so from here on plantilla
  // holds the real path. The descriptor is closed because the library opens the file by name.
  const int fd = ::mkstemp(plantilla.data());
  if (fd < 0) throw std::runtime_error("no se pudo crear el fichero temporal de la exportación");
  ::close(fd);
  // Removes the file on every way out of the function, including the exceptions below. It is
  // declared before the reading stream, so the stream is destroyed first.
  struct Borrar {
    std::string ruta;
    ~Borrar() { std::remove(ruta.c_str()); }
  } borrar{plantilla};

  lxw_workbook* libro = workbook_new(plantilla.c_str());
  if (libro == nullptr) throw std::runtime_error("no se pudo crear el libro de la exportación");
  std::string hoja_nombre(entidad);
  // "cliente" names its sheet "Cliente". The arithmetic needs a non-empty code starting with a
  // lower-case ASCII letter, which the check in exportar ensures.
  hoja_nombre[0] = static_cast<char>(hoja_nombre[0] - 'a' + 'A');
  lxw_worksheet* hoja = workbook_add_worksheet(libro, hoja_nombre.c_str());
  lxw_format* negrita = workbook_add_format(libro);
  format_set_bold(negrita);
  for (std::size_t c = 0; c < cols.size(); ++c)
    worksheet_write_string(hoja, 0, static_cast<lxw_col_t>(c), apto_xlsx(cols[c].etiqueta).c_str(), negrita);
  // Row 0 holds the header, so record r goes to row r + 1. Everything is written as a string cell,
  // which a spreadsheet does not evaluate; that is why "=1+1" needs no apostrophe here.
  for (std::size_t r = 0; r < filas.size(); ++r)
    for (std::size_t c = 0; c < filas[r].size(); ++c)
      if (!filas[r][c].empty())
        worksheet_write_string(hoja, static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c),
                               apto_xlsx(filas[r][c]).c_str(), nullptr);
  // Closing is what writes the file and frees the workbook, so the contents can be read back only
  // afterwards.
  if (workbook_close(libro) != LXW_NO_ERROR) throw std::runtime_error("no se pudo escribir el libro de la exportación");
  std::ifstream in(plantilla, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// Import and export differ for orders. An export has one row per order, so the line fields go and
// three totals are added at the end; numero becomes a whole number with its own label, while in
// the import it is a free text reference. The other entities export their import fields.
std::vector<CampoImportExport> columnas_exportables(std::string_view entidad) {
  if (entidad == "orden") {
    std::vector<CampoImportExport> out{{"numero", "Nº de orden", std::string(TipoCampo::entero), false}};
    for (auto& c : campos_de("orden"))
      if (c.campo != "numero" && !c.campo.starts_with("linea_")) out.push_back(std::move(c));
    out.push_back({"base_imponible", "Base imponible", std::string(TipoCampo::decimal), false});
    out.push_back({"total_iva", "Cuota de IVA", std::string(TipoCampo::decimal), false});
    out.push_back({"total", "Total", std::string(TipoCampo::decimal), false});
    return out;
  }
  return campos_de(entidad);
}

// A field is quoted when it holds the delimiter, a quote or a line break, and inner quotes are
// doubled. With ";" the fields a;b and c"d give "a;b";"c""d".
std::string registro_csv(const std::vector<std::string>& campos, std::string_view delimitador) {
  // A lone empty field would otherwise give a blank line, which many readers skip instead of
  // taking it for a record.
  if (campos.size() == 1 && campos.front().empty()) return "\"\"";
  std::string out;
  for (std::size_t i = 0; i < campos.size(); ++i) {
    if (i > 0) out += delimitador;
    const std::string& c = campos[i];
    // An empty delimiter would be found in any text and cause everything to be quoted, hence the
    // first test.
    const bool comillas = (!delimitador.empty() && c.find(delimitador) != std::string::npos) ||
                          c.find_first_of("\"\r\n") != std::string::npos;
    if (!comillas) {
      out += c;
      continue;
    }
    out += '"';
    for (char ch : c) {
      if (ch == '"') out += '"';
      out += ch;
    }
    out += '"';
  }
  return out;
}

ResultadoExport exportar(std::string_view entidad, const std::vector<std::string>& columnas, std::string_view formato,
                         const Taller& taller, std::optional<Date> desde, std::optional<Date> hasta,
                         const std::map<std::string, std::string>& opciones) {
  if (std::find(kEntidades.begin(), kEntidades.end(), entidad) == kEntidades.end())
    throw std::invalid_argument("entidad de exportación desconocida: " + std::string(entidad));
  if (formato != "csv" && formato != "xlsx")
    throw std::invalid_argument("formato de exportación desconocido: " + std::string(formato));

  const std::vector<CampoImportExport> todas = columnas_exportables(entidad);
  std::vector<CampoImportExport> cols;
  // The columns follow the order of the request, and a key given twice appears twice.
  for (const auto& clave : columnas) {
    const auto it = std::find_if(todas.begin(), todas.end(), [&](const auto& c) { return c.campo == clave; });
    if (it != todas.end()) cols.push_back(*it);
  }
  if (cols.empty()) cols = todas;

  const Filas filas = leer(entidad, cols, taller, desde, hasta);
  ResultadoExport r;
  r.filas = static_cast<int>(filas.size());
  const std::string fecha = core::today_local().iso();
  r.nombre_fichero = std::string(entidad) + "_" + fecha + "." + std::string(formato);
  if (formato == "csv") {
    const auto d = opciones.find("delimitador");
    // An empty delimiter counts as none given, since it would run the fields together.
    r.contenido = escribir_csv(cols, filas, d != opciones.end() && !d->second.empty() ? d->second : ";");
    r.tipo_contenido = TIPO_CONTENIDO_CSV;
  } else {
    r.contenido = escribir_xlsx(entidad, cols, filas);
    r.tipo_contenido = TIPO_CONTENIDO_XLSX;
  }
  return r;
}

// A text that a spreadsheet program would run as a formula when opening the
// CSV gets a leading apostrophe. Signed numbers and phone numbers ("+34 600
// 000 000", "-12,50") are plain values and stay as they are.
std::string neutralizar_formula(std::string s) {
  if (s.empty()) return s;
  const char c = s.front();
  if (c != '=' && c != '+' && c != '-' && c != '@' && c != '\t' && c != '\r') return s;
  if (c == '+' || c == '-') {
    // A sign alone, or one followed by anything beyond digits, spaces, points, commas and
    // brackets, does not count as a number: "-" becomes "'-" and "-5+3" becomes "'-5+3".
    const bool numero = s.size() > 1 && std::all_of(s.begin() + 1, s.end(), [](char x) {
                          return (x >= '0' && x <= '9') || x == ' ' || x == '.' || x == ',' || x == '(' || x == ')';
                        });
    if (numero) return s;
  }
  return "'" + s;
}

std::string quitar_neutralizacion(std::string s) {
  // The apostrophe goes only if adding it again would give back the same text. "'=A1" becomes
  // "=A1", while "'hola" stays, because "hola" would not have received one.
  if (s.size() > 1 && s.front() == '\'' && neutralizar_formula(s.substr(1)) == s) s.erase(0, 1);
  return s;
}

// Gives access to por_id for customers, as the template itself is private to this file.
std::unordered_map<std::string, Cliente> detalle::clientes_por_id(const Taller& taller,
                                                                  const std::vector<core::Uuid>& ids) {
  return por_id<Cliente>(taller, ids);
}

}  // namespace vel::domain::importexport
