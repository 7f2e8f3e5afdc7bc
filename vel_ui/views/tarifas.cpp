/*
 * Imports a supplier's price list from CSV or Excel into the workshop's purchase prices. Both
 * readers cut the upload into records of text cells and pass them to Filas, which takes the first
 * non-blank record as the header and turns the later ones into FilaTarifa rows by column name.
 * _importar_tarifas then matches the rows to articles by reference, records a dated supplier price
 * for each match and updates the article, collecting unknown references and unusable prices for
 * the summary. The view checks supplier, file and size before reading anything, and reports a
 * reading failure on the same page.
 */
#include "vel_ui/views/tarifas.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "vel_core/datetime.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/decimal.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/text.h"
#include "vel_domain/importexport/lectura_xlsx.h"
#include "vel_domain/models/articulo.h"
#include "vel_domain/models/precio_compra.h"
#include "vel_domain/models/proveedor.h"
#include "vel_ui/permisos.h"
#include "vel_ui/views/utilidades.h"

namespace vel::ui {

namespace http = core::http;
namespace text = core::text;
using domain::Articulo;
using domain::PrecioCompraProveedor;
using domain::Proveedor;
using nlohmann::json;

namespace {

constexpr std::string_view kPagina = "vel_ui/taller/productos_importar.html";
// The leading bytes are the UTF-8 mark, which lets Excel recognise the encoding. The sample price
// is quoted because its decimal comma is also the delimiter.
constexpr std::string_view kPlantilla =
    "\xEF\xBB\xBF"
    "referencia,referencia_proveedor,precio_compra\r\n"
    "ACE-5W30,PROV-001,\"6,25\"\r\n";
constexpr std::size_t kRefMax = 60;          // Articulo::referencia, PrecioCompraProveedor::referencia_proveedor
constexpr std::size_t kDelimitadorVentana = 2048;  // characters looked at to choose the delimiter
constexpr std::size_t kLote = 500;           // references per lookup query

const std::string kErrorProveedor = "Elige un proveedor de la lista.";
const std::string kErrorFichero = "Adjunta un fichero CSV o Excel (.xlsx).";
const std::string kErrorLectura = "No se ha podido leer el fichero. ¿Es un CSV o un .xlsx válido?";
const std::string kErrorTamano = "El fichero es demasiado grande (máximo 5 MB). Divídelo en partes.";

// Cell text fit to store and compare: valid UTF-8 and no NUL (which no text
// column holds), each bad sequence replaced by U+FFFD.
std::string limpio(std::string s) {
  // Decoding is repaired first, so the NUL pass below works on valid UTF-8 and its replacement
  // bytes keep it valid.
  if (!text::is_valid_utf8(s)) s = text::decode_lossy(s);
  if (s.find('\0') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// The positions of the tariff columns in a header (a repeated name: the
// later column), and the row built from one record of cells.
class Cabecera {
 public:
  // The width counts every header cell, including names that are not tariff columns, since it
  // later limits how long a data record may be.
  explicit Cabecera(const std::vector<std::string>& nombres) : ancho_(nombres.size()) {
    for (std::size_t i = 0; i < nombres.size(); ++i) {
      // Names match without regard to case or outer spaces: " Referencia " is the column
      // referencia.
      const std::string nombre = text::lower(text::strip(nombres[i]));
      for (std::string_view columna : COLUMNAS_TARIFA) {
        if (nombre == columna) posiciones_[std::string(columna)] = i;
      }
    }
  }
  std::size_t ancho() const { return ancho_; }

  // The row, or none when none of its tariff cells holds anything.
  std::optional<FilaTarifa> fila(int numero, const std::vector<std::string>& celdas) const {
    FilaTarifa fila(numero);
    bool vacia = true;
    for (std::string_view columna : COLUMNAS_TARIFA) {
      auto it = posiciones_.find(std::string(columna));
      // A column absent from the header is left unset in the row and does not count against it
      // being empty.
      if (it == posiciones_.end()) continue;
      // A record shorter than the header is accepted, and its missing cells read as empty.
      std::string valor = it->second < celdas.size() ? limpio(text::strip(celdas[it->second])) : std::string();
      vacia = vacia && valor.empty();
      fila.poner(std::string(columna), std::move(valor));
    }
    if (vacia) return std::nullopt;
    return fila;
  }

 private:
  std::size_t ancho_;
  std::map<std::string, std::size_t, std::less<>> posiciones_;
};

// Picks the delimiter by counting both candidates at the start of the text, quoted ones included.
// "A;B;6,25" has two semicolons against one comma, so the decimal comma does not mislead it. A
// tie, or neither being present, gives the comma.
char delimitador_tarifa(std::string_view texto) {
  std::size_t caracteres = 0, puntos_y_coma = 0, comas = 0;
  for (std::size_t i = 0; i < texto.size() && caracteres < kDelimitadorVentana; ++i) {
    const auto c = static_cast<unsigned char>(texto[i]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: same character
    ++caracteres;
    if (c == ';') ++puntos_y_coma;
    if (c == ',') ++comas;
  }
  return puntos_y_coma > comas ? ';' : ',';
}

// Walks CSV text record by record (double-quote quoting, a doubled quote
// inside quotes is one quote, records end at CRLF, LF or CR, text after a
// closing quote kept as it comes), handing each record's cells to `registro`.
// A record stops growing past `max_campos(cabecera_leida)` fields: the
// caller refuses it then, before it costs memory.
template <class F>
void recorrer_csv(std::string_view texto, char delimitador, F&& registro) {
  // The two start states differ only on a line break: at the start of a record it is a blank line,
  // at the start of a field it ends a record whose last field is empty.
  enum class Estado { inicio_registro, inicio_campo, en_campo, en_comillas, comilla_en_comillas };
  std::vector<std::string> celdas;
  std::string campo;
  Estado estado = Estado::inicio_registro;
  const auto guardar = [&] {
    celdas.push_back(std::move(campo));
    // A moved-from string has an unspecified value, so it is cleared before the next field is
    // built.
    campo.clear();
  };
  // The false flag tells `registro` that the record is complete; the calls made after a delimiter
  // pass true while more fields may follow.
  const auto terminar = [&] {
    guardar();
    registro(celdas, false);
    celdas.clear();
  };
  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    const bool salto = c == '\n' || c == '\r';
    const auto saltar_lf = [&] {
      // Skips the LF of a CRLF pair, which would otherwise be seen as a second line break.
      if (c == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
    };
    switch (estado) {
      case Estado::inicio_registro:
        if (salto) {
          saltar_lf();
          continue;  // an empty line holds no record
        }
        // The first character of a record is also the first of a field, so it follows the same
        // rules.
        [[fallthrough]];
      case Estado::inicio_campo:
        // A quote opens a quoted field only here, as the first character. Inside an unquoted field
        // it is ordinary text.
        if (c == '"') {
          estado = Estado::en_comillas;
        } else if (c == delimitador) {
          guardar();
          registro(celdas, true);
          estado = Estado::inicio_campo;
        } else if (salto) {
          saltar_lf();
          terminar();
          estado = Estado::inicio_registro;
        } else {
          campo += c;
          estado = Estado::en_campo;
        }
        break;
      case Estado::en_campo:
        if (c == delimitador) {
          guardar();
          registro(celdas, true);
          estado = Estado::inicio_campo;
        } else if (salto) {
          saltar_lf();
          terminar();
          estado = Estado::inicio_registro;
        } else {
          campo += c;
        }
        break;
      // Delimiters and line breaks are plain text in this state, so a quoted cell can span several
      // lines.
      case Estado::en_comillas:
        if (c == '"') {
          estado = Estado::comilla_en_comillas;
        } else {
          campo += c;
        }
        break;
      // A quote was just seen inside quotes, and the next character decides its meaning: in "a""b"
      // the second quote makes it a literal one, giving a"b, while a delimiter or line break makes
      // it the closing one.
      case Estado::comilla_en_comillas:
        if (c == '"') {
          campo += '"';
          estado = Estado::en_comillas;
        } else if (c == delimitador) {
          guardar();
          registro(celdas, true);
          estado = Estado::inicio_campo;
        } else if (salto) {
          saltar_lf();
          terminar();
          estado = Estado::inicio_registro;
        } else {
          campo += c;
          estado = Estado::en_campo;
        }
        break;
    }
  }
  // Delivers a last record that has no line break after it, including one whose quotes were never
  // closed. Text ending in a line break is already back at the start state, so no extra empty
  // record appears.
  if (estado != Estado::inicio_registro) terminar();
}

// The header (first non-empty record) and the rows of records already cut
// into cells, as both readers shape them.
class Filas {
 public:
  // Whether the header has been seen.
  bool con_cabecera() const { return cabecera_.has_value(); }
  // Until the header is known, the general column limit stands in for its width.
  std::size_t ancho() const { return cabecera_ ? cabecera_->ancho() : TARIFA_MAX_COLUMNAS; }

  // Takes complete records in file order, because the first non-blank one becomes the header for
  // all the rest.
  void registro(const std::vector<std::string>& celdas) {
    ++numero_;
    if (!cabecera_) {
      const bool vacio = std::all_of(celdas.begin(), celdas.end(), [](const auto& c) { return text::strip(c).empty(); });
      if (vacio) return;
      if (celdas.size() > TARIFA_MAX_COLUMNAS) throw TarifaIlegible("demasiadas columnas");
      cabecera_.emplace(celdas);
      // The header is row 1 whatever blank records came before it, so the first record after it is
      // numbered 2.
      numero_ = 1;
      return;
    }
    // Blank data records count towards the limit and advance the numbering too, although they
    // yield no row.
    if (++datos_ > TARIFA_MAX_FILAS) throw TarifaIlegible("demasiadas filas");
    if (auto fila = cabecera_->fila(numero_, celdas)) filas_.push_back(std::move(*fila));
  }

  // Moves the rows out, so it is called once, after the last record.
  std::vector<FilaTarifa> tomar() { return std::move(filas_); }

 private:
  std::optional<Cabecera> cabecera_;
  std::vector<FilaTarifa> filas_;
  int numero_ = 0;
  std::size_t datos_ = 0;
};

// The purchase price of a cell: "," read as ".", every "€" removed, a finite
// decimal of 0 or more that, rounded to cents, fits the price column.
std::optional<core::Decimal> precio_de(std::string_view celda) {
  // Traced for "6,25 €": the comma becomes a point, the sign is dropped, the remaining space is
  // stripped and 6.25 is parsed. An empty cell holds no number and gives none.
  std::string t = text::strip(celda);
  std::replace(t.begin(), t.end(), ',', '.');
  std::string sin_euro;
  sin_euro.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.compare(i, 3, "\xE2\x82\xAC") == 0) {
      // The euro sign takes three bytes in UTF-8: two are skipped here and the third by the loop.
      i += 2;
    } else {
      sin_euro += t[i];
    }
  }
  const std::optional<core::Decimal> valor = core::Decimal::parse(text::strip(sin_euro));
  // The sign is tested before rounding, so -0.001 is refused rather than becoming zero. Zero
  // itself is a valid price.
  if (!valor || valor->sign() < 0) return std::nullopt;
  try {
    core::Decimal centimos = valor->quantize(2, core::Rounding::half_up);
    // Checked on the rounded value, because rounding can add a digit: 9.995 becomes 10.00.
    if (!centimos.fits(12, 2)) return std::nullopt;
    return centimos;
  } catch (const std::exception&) {
    return std::nullopt;  // beyond the decimal range
  }
}

// The workshop's live articles (active or not) whose reference is one of
// `referencias`, by reference.
std::unordered_map<std::string, Articulo> articulos_de(const std::vector<FilaTarifa>& filas) {
  std::vector<std::string> referencias;
  referencias.reserve(filas.size());
  for (const FilaTarifa& fila : filas) {
    std::string ref = text::strip(fila["referencia"]);
    // A reference longer than the column cannot belong to any article. It is left out of the
    // query, and the import then reports it as not found.
    if (!ref.empty() && text::length(ref) <= kRefMax) referencias.push_back(std::move(ref));
  }
  // Sorting brings repeats together so that unique can drop them, and each reference is asked for
  // once.
  std::sort(referencias.begin(), referencias.end());
  referencias.erase(std::unique(referencias.begin(), referencias.end()), referencias.end());
  std::unordered_map<std::string, Articulo> out;
  // Splits the lookup so that no query carries more than kLote values: 1200 references go as 500,
  // 500 and 200.
  for (std::size_t i = 0; i < referencias.size(); i += kLote) {
    const std::vector<std::string> lote(referencias.begin() + static_cast<std::ptrdiff_t>(i),
                                        referencias.begin() + static_cast<std::ptrdiff_t>(std::min(i + kLote, referencias.size())));
    for (Articulo& a : Articulo::objects().filter({{"referencia__in", lote}}).all()) {
      std::string ref = a.referencia.get();
      // If two articles share a reference, the first one read is kept.
      out.emplace(std::move(ref), std::move(a));
    }
  }
  return out;
}

// Carries the counts and flags ready-made beside the lists; "una" is true only for exactly one
// imported price.
json contexto_resumen(const ResumenTarifa& r) {
  return {{"importadas", r.importadas},
          {"no_encontradas", r.no_encontradas},
          {"precios_invalidos", r.precios_invalidos},
          {"n_no_encontradas", r.no_encontradas.size()},
          {"n_precios_invalidos", r.precios_invalidos.size()},
          {"hay_no_encontradas", !r.no_encontradas.empty()},
          {"hay_precios_invalidos", !r.precios_invalidos.empty()},
          {"una", r.importadas == 1}};
}

}  // namespace

std::vector<FilaTarifa> _filas_csv(std::string_view contenido) {
  // Tested before decoding, so an oversized file costs no further memory.
  if (contenido.size() > domain::importexport::MAX_BYTES_FICHERO) throw TarifaIlegible("fichero demasiado grande");
  const std::string texto = domain::importexport::decodificar_csv(contenido);
  const char delimitador = delimitador_tarifa(texto);
  Filas filas;
  recorrer_csv(texto, delimitador, [&](const std::vector<std::string>& celdas, bool en_curso) {
    // A record longer than the header is refused as soon as it is.
    if (celdas.size() > filas.ancho()) {
      // The width is exact for CSV: under a header of three names, "a,b,6," has a fourth, empty
      // field and is refused. The Excel reader cuts such a row instead.
      throw TarifaIlegible(filas.con_cabecera() ? "una fila tiene más campos que la cabecera" : "demasiadas columnas");
    }
    if (!en_curso) filas.registro(celdas);
  });
  return filas.tomar();
}

std::vector<FilaTarifa> _filas_xlsx(std::string_view contenido) {
  if (contenido.size() > domain::importexport::MAX_BYTES_FICHERO) throw TarifaIlegible("fichero demasiado grande");
  std::vector<std::vector<std::string>> celdas;
  try {
    // The archive is checked against the size and part limits before any cell is read from it.
    domain::importexport::detalle::comprobar_zip(contenido, TARIFA_MAX_DESCOMPRIMIDO, TARIFA_MAX_PARTES_XLSX);
    // One row more than the data limit is allowed, to leave room for the header.
    celdas = domain::importexport::detalle::celdas_xlsx(contenido, std::nullopt,
                                                        {.max_celdas = TARIFA_MAX_CELDAS_XLSX,
                                                         .max_filas = TARIFA_MAX_FILAS + 1,
                                                         .max_columnas = TARIFA_MAX_COLUMNAS});
  } catch (const std::exception& e) {
    // Every reading failure becomes a TarifaIlegible, the one type the view catches around both
    // readers.
    throw TarifaIlegible(e.what());
  }
  Filas filas;
  for (const auto& fila : celdas) {
    // Cells right of the last named column are ignored.
    if (filas.con_cabecera() && fila.size() > filas.ancho()) {
      filas.registro(std::vector<std::string>(fila.begin(), fila.begin() + static_cast<std::ptrdiff_t>(filas.ancho())));
    } else {
      filas.registro(fila);
    }
  }
  return filas.tomar();
}

ResumenTarifa _importar_tarifas(const domain::Taller& taller, const Proveedor& proveedor,
                                const std::vector<FilaTarifa>& filas) {
  ResumenTarifa resumen;
  // The transaction spans the article lookup and all the saves of the import.
  core::db::Atomic tx(core::db::alias_for(Articulo::model_meta().label, core::db::Operation::write));
  std::unordered_map<std::string, Articulo> articulos = articulos_de(filas);
  // Taken once, so all prices of an import carry the same date even if it runs past midnight.
  const core::Date hoy = core::today_local();
  for (const FilaTarifa& fila : filas) {
    std::string ref = text::strip(fila["referencia"]);
    // A row with no reference is skipped and appears in neither list of the summary.
    if (ref.empty()) continue;
    // The match is exact, so "ace-5w30" does not find "ACE-5W30".
    auto it = articulos.find(ref);
    if (it == articulos.end()) {
      resumen.no_encontradas.push_back(std::move(ref));
      continue;
    }
    const std::optional<core::Decimal> precio = precio_de(fila["precio_compra"]);
    if (!precio) {
      resumen.precios_invalidos.push_back(std::move(ref));
      continue;
    }
    // A reference to the map entry, not a copy. When a reference is repeated in the file, the
    // later row works on the article already changed: both prices are recorded and counted, and
    // the last one stays on the article.
    Articulo& articulo = it->second;
    PrecioCompraProveedor p;
    p.taller = taller.id.get();
    p.articulo = articulo.id.get();
    p.proveedor = proveedor.id.get();
    p.precio = *precio;
    p.fecha = hoy;
    // The supplier's reference is informative: one longer than its column
    // is cut rather than losing the price.
    p.referencia_proveedor = text::cut(text::strip(fila["referencia_proveedor"]), kRefMax);
    p.notas = "Importación de tarifa";
    p.save();

    // Only the named columns are written, so a changed field that is not listed here would not
    // reach the database.
    std::vector<std::string> campos{"precio_compra", "actualizado_en", "version_fila"};
    articulo.precio_compra = *precio;
    // The usual supplier is filled in only when the article has none; an import does not replace
    // an existing one.
    if (!articulo.proveedor_habitual.has_value()) {
      articulo.proveedor_habitual = proveedor.id.get();
      campos.push_back("proveedor_habitual");
    }
    articulo.save({.update_fields = std::move(campos)});
    ++resumen.importadas;
  }
  return resumen;
}

http::Response productos_plantilla_csv(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return http::Response::file(std::string(kPlantilla), "text/csv; charset=utf-8", "plantilla_tarifas.csv");
  });
}

http::Response productos_importar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const bool es_post = request.method == "POST";
    // On a GET it stays empty, so no supplier comes preselected.
    const std::string elegido = es_post ? text::strip(request.form.get("proveedor", "")) : std::string();
    json contexto = {{"titulo", "Importar tarifa de proveedor"},
                     {"csrf_token", core::middleware::csrf_token(request)},
                     {"url_importar", url_o(request, "vel_ui:productos_importar", "/productos/importar/")},
                     {"url_plantilla", url_o(request, "vel_ui:productos_plantilla_csv", "/productos/plantilla/")},
                     {"url_productos", url_o(request, "vel_ui:productos_list", "/productos/")},
                     {"resumen", nullptr},
                     {"error", ""}};
    json proveedores = json::array();
    for (const Proveedor& p : Proveedor::objects().filter({{"activo", true}}).order_by({"nombre"}).all()) {
      const std::string id = p.id.get().str();
      // After a failed POST the supplier stays selected, so the user need not pick it again.
      proveedores.push_back({{"id", id}, {"nombre", p.nombre.get()}, {"elegido", es_post && id == elegido}});
    }
    contexto["proveedores"] = std::move(proveedores);
    contexto["hay_proveedores"] = !contexto["proveedores"].empty();

    // Moves the context into the render, so it can be called only once per request. Each path
    // below returns its result at once.
    const auto pagina = [&](std::string error) {
      contexto["error"] = std::move(error);
      return render_page(engine, request, kPagina, std::move(contexto));
    };
    if (!es_post) return pagina({});

    std::optional<Proveedor> proveedor;
    if (const auto id = _uuid_o_none(elegido)) {
      // Looked up again among the active suppliers, because the posted id may be of one that is no
      // longer offered. A malformed id skips the query and ends in the same message.
      proveedor = Proveedor::objects().filter({{"pk", *id}, {"activo", true}}).first();
    }
    if (!proveedor) return pagina(kErrorProveedor);
    const http::UploadedFile* fichero = request.files.get("fichero");
    if (fichero == nullptr) return pagina(kErrorFichero);
    if (fichero->size() > domain::importexport::MAX_BYTES_FICHERO) return pagina(kErrorTamano);

    std::vector<FilaTarifa> filas;
    try {
      // The file name decides the reader, not the content: whatever is not recognised as xlsx is
      // read as CSV.
      filas = domain::importexport::formato_de_nombre(fichero->filename) == "xlsx" ? _filas_xlsx(fichero->bytes)
                                                                                   : _filas_csv(fichero->bytes);
    } catch (const TarifaIlegible&) {
      // The user gets one general message; the specific reason held by the exception is not shown.
      return pagina(kErrorLectura);
    }
    // The import runs here, and the same page is then rendered with its summary and an empty
    // error.
    contexto["resumen"] = contexto_resumen(_importar_tarifas(taller, *proveedor, filas));
    return pagina({});
  });
}

// Both routes ask for GESTION, the template download included.
void rutas_tarifas(Pantallas& p) {
  p.add("productos/plantilla/", "productos_plantilla_csv", GESTION, {"GET"}, productos_plantilla_csv);
  p.add("productos/importar/", "productos_importar", GESTION, {"GET", "POST"}, productos_importar);
}

}  // namespace vel::ui
