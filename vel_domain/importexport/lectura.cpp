/*
 * Turns the bytes of a CSV or XLSX file into rows of trimmed text keyed by header name. CSV bytes
 * are first decoded to UTF-8, then a delimiter is chosen and a state machine splits the text into
 * records; XLSX bytes go to the workbook reader. Both paths meet in one clean-up that trims cells
 * and drops blank rows, so header lookup and row numbering work the same for either format. The
 * upload entry point wraps this chain with a size check and turns reading failures into a message
 * for the user. The functions keep no state between calls.
 */
#include "vel_domain/importexport/lectura.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "vel_core/text.h"
#include "vel_domain/importexport/lectura_xlsx.h"

namespace vel::domain::importexport {

namespace {

// The lookup in FilaImport returns a reference, so a miss needs an object that outlives the call.
const std::string kVacio;

// Left in place, these three bytes would stick to the first header name and lookups of that column
// would miss.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Appends one code point as one, two or three bytes. Callers pass single bytes or 16-bit table
// entries, so there is no four-byte form. For example 0xE9 becomes C3 A9 and 0x20AC becomes E2 82
// AC.
void anadir_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string desde_latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  // The loop variable must be unsigned: a signed char above 0x7F would turn negative and widen to
  // a huge code point.
  for (unsigned char c : bytes) anadir_utf8(out, c);
  return out;
}

// Windows-1252: Latin-1 except 0x80-0x9F; its five unassigned bytes become
// U+FFFD.
std::string desde_cp1252(std::string_view bytes) {
  static constexpr std::array<std::uint16_t, 32> k80{0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                                     0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  // Only 0x80-0x9F goes through the table; 0x92, for instance, reads entry 18, which is 0x2019.
  // Other bytes already equal their code point.
  for (unsigned char c : bytes) anadir_utf8(out, (c >= 0x80 && c < 0xA0) ? k80[c - 0x80] : c);
  return out;
}

enum class Codificacion { por_defecto, utf8, latin1, cp1252 };

// Compares the name in lower case without hyphens, underscores or spaces, so "UTF-8-SIG" matches
// as "utf8sig" and "ISO 8859-1" as "iso88591".
Codificacion codificacion_de(const std::optional<std::string>& nombre) {
  if (!nombre) return Codificacion::por_defecto;
  std::string n;
  for (char c : core::text::lower(*nombre)) {
    if (c != '-' && c != '_' && c != ' ') n += c;
  }
  if (n == "utf8" || n == "utf8sig" || n == "u8") return Codificacion::utf8;
  if (n == "latin1" || n == "latin" || n == "l1" || n == "iso88591" || n == "88591") return Codificacion::latin1;
  if (n == "cp1252" || n == "windows1252") return Codificacion::cp1252;
  return Codificacion::por_defecto;
}

// True when some byte above 0x7F starts a well-formed UTF-8 sequence: the
// text was written as UTF-8, even if a few bytes are damaged.
bool tiene_secuencia_utf8(std::string_view b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    // Bytes outside C2-F4 cannot lead a multi-byte sequence in well-formed UTF-8: they are ASCII,
    // continuation bytes, overlong leads or beyond U+10FFFF.
    if (c < 0xC2 || c > 0xF4) continue;
    // The lead byte fixes the length to test. In a Windows-1252 "España" the ñ is F1, which asks
    // for four bytes where only two remain, so it does not count as UTF-8.
    const std::size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > b.size()) continue;
    if (core::text::is_valid_utf8(b.substr(i, n))) return true;
  }
  return false;
}

// Cells trimmed, blank rows dropped.
std::vector<std::vector<std::string>> depurar(std::vector<std::vector<std::string>> filas) {
  std::vector<std::vector<std::string>> out;
  out.reserve(filas.size());
  for (auto& fila : filas) {
    // A record without cells also stays blank here, which is how the empty lines kept by
    // partir_csv disappear.
    bool vacia = true;
    for (auto& celda : fila) {
      celda = core::text::strip(celda);
      vacia = vacia && celda.empty();
    }
    if (!vacia) out.push_back(std::move(fila));
  }
  return out;
}

std::vector<std::vector<std::string>> celdas_en_bruto(std::string_view contenido, std::string_view formato,
                                                      const OpcionesLectura& opciones) {
  if (formato == "csv") {
    const auto texto = decodificar_csv(contenido, opciones.encoding);
    char delimitador = detectar_delimitador(texto);
    // A given delimiter replaces the detected one only when it is exactly one byte long; otherwise
    // the detected one stands.
    if (opciones.delimitador && opciones.delimitador->size() == 1) delimitador = opciones.delimitador->front();
    return partir_csv(texto, delimitador);
  }
  if (formato == "xlsx") return detalle::celdas_xlsx(contenido, opciones.hoja, opciones.limites_xlsx, true);
  // The comparison is exact, so "CSV" in capitals also ends here.
  throw FormatoNoLegible("formato de importación no legible: " + std::string(formato));
}

}  // namespace

const std::string& FilaImport::operator[](std::string_view columna) const {
  for (const auto& [nombre, valor] : celdas_) {
    if (nombre == columna) return valor;
  }
  return kVacio;
}

bool FilaImport::contiene(std::string_view columna) const {
  return std::any_of(celdas_.begin(), celdas_.end(), [&](const auto& c) { return c.first == columna; });
}

// Overwrites in place when the column exists and appends otherwise, which keeps names distinct and
// the header's order intact.
void FilaImport::poner(std::string columna, std::string valor) {
  for (auto& [nombre, actual] : celdas_) {
    if (nombre == columna) {
      actual = std::move(valor);
      return;
    }
  }
  celdas_.emplace_back(std::move(columna), std::move(valor));
}

std::string decodificar_csv(std::string_view bytes, const std::optional<std::string>& encoding) {
  switch (codificacion_de(encoding)) {
    case Codificacion::latin1:
      return desde_latin1(bytes);
    case Codificacion::cp1252:
      return desde_cp1252(bytes);
    case Codificacion::utf8:
      // An explicit UTF-8 request stops at lossy decoding; it does not fall back to Windows-1252
      // as the default does.
      if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
      return core::text::decode_lossy(bytes);
    case Codificacion::por_defecto:
      break;
  }
  // The order of these tests matters: the mark goes first, then fully valid text (plain ASCII
  // included) is returned unchanged, and only damaged or non-UTF-8 bytes reach the guess below.
  if (bytes.starts_with(kBom)) bytes.remove_prefix(kBom.size());
  if (core::text::is_valid_utf8(bytes)) return std::string(bytes);
  // Spreadsheet programs on Spanish Windows save CSV as Windows-1252: text
  // in which no byte above 0x7F reads as UTF-8 is read that way, so its
  // accents survive. UTF-8 text with a few bad bytes keeps its accents and
  // loses only those bytes.
  if (tiene_secuencia_utf8(bytes)) return core::text::decode_lossy(bytes);
  return desde_cp1252(bytes);
}

char detectar_delimitador(std::string_view texto) {
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    auto fin = texto.find_first_of("\r\n", inicio);
    if (fin == std::string_view::npos) fin = texto.size();
    const auto linea = texto.substr(inicio, fin - inicio);
    // A CRLF leaves an empty piece between its two characters; it is skipped here like any blank
    // line.
    if (!core::text::strip(linea).empty()) {
      char mejor = ',';
      std::ptrdiff_t max = 0;
      for (char candidato : {';', ',', '\t', '|'}) {
        const auto n = std::count(linea.begin(), linea.end(), candidato);
        // The strict comparison lets the earlier candidate win a tie: "a;b,c" has one of each and
        // gives ';'.
        if (n > max) {
          max = n;
          mejor = candidato;
        }
      }
      return mejor;
    }
    inicio = fin + 1;
  }
  return ',';
}

// Walks the text one byte at a time. Delimiters and line ends count only outside quotes; inside
// them they are ordinary text, so a quoted cell may span several lines. A doubled quote within
// quotes yields one quote: "a""b" in quotes reads as a"b.
std::vector<std::vector<std::string>> partir_csv(std::string_view texto, char delimitador) {
  enum class Estado { inicio_registro, inicio_campo, en_campo, en_comillas, comilla_en_comillas };
  std::vector<std::vector<std::string>> registros;
  std::vector<std::string> registro;
  std::string campo;
  Estado estado = Estado::inicio_registro;

  auto guardar_campo = [&] {
    registro.push_back(std::move(campo));
    // A moved-from string has an unspecified value, so it is cleared before the next field is
    // collected.
    campo.clear();
  };
  auto terminar_registro = [&] {
    guardar_campo();
    registros.push_back(std::move(registro));
    registro.clear();
  };

  for (std::size_t i = 0; i < texto.size(); ++i) {
    const char c = texto[i];
    const bool salto = c == '\n' || c == '\r';
    // A CR followed by LF ends the record once.
    auto saltar_lf = [&] {
      // Advances the loop's own index, so the LF is not seen as a second, empty record.
      if (c == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
    };
    switch (estado) {
      case Estado::inicio_registro:
        if (salto) {
          saltar_lf();
          registros.emplace_back();  // an empty line: a record without cells
          continue;
        }
        // The first character of a record follows the same rules as the first of any field.
        [[fallthrough]];
      case Estado::inicio_campo:
        if (c == '"') {
          estado = Estado::en_comillas;
        } else if (c == delimitador) {
          guardar_campo();
          estado = Estado::inicio_campo;
        } else if (salto) {
          saltar_lf();
          terminar_registro();
          estado = Estado::inicio_registro;
        } else {
          campo += c;
          estado = Estado::en_campo;
        }
        break;
      case Estado::en_campo:
        if (c == delimitador) {
          guardar_campo();
          estado = Estado::inicio_campo;
        } else if (salto) {
          saltar_lf();
          terminar_registro();
          estado = Estado::inicio_registro;
        } else {
          campo += c;
        }
        break;
      case Estado::en_comillas:
        if (c == '"') {
          // This quote may close the field or be the first half of a doubled one; the next
          // character decides.
          estado = Estado::comilla_en_comillas;
        } else {
          campo += c;
        }
        break;
      case Estado::comilla_en_comillas:
        if (c == '"') {
          campo += '"';
          estado = Estado::en_comillas;
        } else if (c == delimitador) {
          guardar_campo();
          estado = Estado::inicio_campo;
        } else if (salto) {
          saltar_lf();
          terminar_registro();
          estado = Estado::inicio_registro;
        } else {
          // Text after a closing quote is kept as it comes.
          campo += c;
          estado = Estado::en_campo;
        }
        break;
    }
  }
  // Closes a last record that has no line end, including one with an unclosed quote. "a," gives
  // two cells, the second empty, while text ending in a line break adds no extra record.
  if (estado != Estado::inicio_registro) terminar_registro();
  return registros;
}

std::vector<std::vector<std::string>> leer_celdas(std::string_view contenido, std::string_view formato,
                                                  const OpcionesLectura& opciones) {
  return depurar(celdas_en_bruto(contenido, formato, opciones));
}

std::vector<FilaImport> leer_filas(std::string_view contenido, std::string_view formato,
                                   const OpcionesLectura& opciones) {
  auto filas = leer_celdas(contenido, formato, opciones);
  std::vector<FilaImport> out;
  if (filas.empty()) return out;
  // Each header position goes to the entry of its name's first place, so a
  // repeated name holds the later column's value; built once, in one pass.
  const auto& cabecera = filas.front();
  // With the header a, b, a, the names are {a, b} and the targets {0, 1, 0}, so the row 1, 2, 3
  // gives a=3 and b=2.
  std::vector<std::string> nombres;
  std::vector<std::size_t> destino(cabecera.size());
  {
    // The keys are views into the header row, which stays untouched: the loop below moves text
    // only out of rows from index 1 on.
    std::unordered_map<std::string_view, std::size_t> indice;
    for (std::size_t col = 0; col < cabecera.size(); ++col) {
      const auto [it, nuevo] = indice.try_emplace(cabecera[col], nombres.size());
      if (nuevo) nombres.push_back(cabecera[col]);
      destino[col] = it->second;
    }
  }
  out.reserve(filas.size() - 1);
  for (std::size_t i = 1; i < filas.size(); ++i) {
    std::vector<std::pair<std::string, std::string>> celdas;
    celdas.reserve(nombres.size());
    // Every header name gets an entry up front, so a short row still answers for all columns, with
    // empty text where it has no cell.
    for (const auto& nombre : nombres) celdas.emplace_back(nombre, std::string());
    // Cells beyond the header's width have no name and are dropped.
    const std::size_t n = std::min(cabecera.size(), filas[i].size());
    for (std::size_t col = 0; col < n; ++col) celdas[destino[col]].second = std::move(filas[i][col]);
    // Index 1 is the first data row and gets number 2, since the header counts as row 1.
    FilaImport fila(static_cast<int>(i) + 1);
    fila.poner_todas(std::move(celdas));
    out.push_back(std::move(fila));
  }
  return out;
}

std::string formato_de_nombre(std::string_view nombre_fichero) {
  // Any other ending, or none, reads as CSV; "DATOS.XLSX" is a workbook.
  return core::text::lower(nombre_fichero).ends_with(".xlsx") ? "xlsx" : "csv";
}

std::vector<FilaImport> leer_fichero_subido(std::string_view contenido, std::string_view nombre_fichero) {
  // Checked before any parsing, so an oversized file costs no reading work; a file of exactly the
  // limit is accepted.
  if (contenido.size() > MAX_BYTES_FICHERO) {
    throw core::DomainError("El fichero es demasiado grande (máximo 5 MB). Divídelo en partes.");
  }
  std::vector<FilaImport> filas;
  try {
    const std::string formato = formato_de_nombre(nombre_fichero);
    OpcionesLectura opciones;
    if (formato == "xlsx") {
      // Runs on the raw bytes before the workbook is read, and inside the try, so a standard
      // exception from it gives the same user message as a parse failure.
      detalle::comprobar_zip(contenido);
      opciones.limites_xlsx = detalle::LIMITES_XLSX_SUBIDA;
    }
    filas = leer_filas(contenido, formato, opciones);
  } catch (const std::exception&) {
    throw core::DomainError("No se ha podido leer el fichero. ¿Es un CSV o un .xlsx válido?");
  }
  // Stays outside the try so that the handler cannot replace this more specific message with the
  // general one. A file with only a header ends here too.
  if (filas.empty()) throw core::DomainError("El fichero no tiene filas de datos (¿falta la cabecera?).");
  return filas;
}

}  // namespace vel::domain::importexport
