#pragma once
// Reading of import files: the bytes of a CSV or XLSX file become rows of
// trimmed cell text, keyed by the header row. Byte-order marks, bad bytes,
// ragged rows and blank rows are tolerated. Also the summary of an import.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vel_core/errors.h"
#include "vel_domain/importexport/lectura_xlsx.h"

namespace vel::domain::importexport {

// A format code that the reader does not read (only csv and xlsx are read).
class FormatoNoLegible : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Bytes that cannot be parsed as the format (not an XLSX archive, a missing
// sheet...). The message is technical; screens show their own.
class ErrorLectura : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OpcionesLectura {
  // CSV: the encoding of the bytes ("utf-8", "utf-8-sig", "cp1252",
  // "latin-1" and their usual spellings); unknown names read as the default.
  // Default: UTF-8 with an optional byte-order mark, bad bytes replaced by
  // U+FFFD; Windows-1252 only when no byte above 0x7F starts a valid UTF-8
  // sequence (a file saved by a spreadsheet program on Spanish Windows).
  std::optional<std::string> encoding;
  // CSV: the field delimiter; default detected on the first non-blank line.
  std::optional<std::string> delimitador;
  // XLSX: a sheet name, or the zero-based index of the sheet; default the
  // sheet that was active when the file was saved.
  std::optional<std::variant<std::string, int>> hoja;
  // XLSX: the bounds of the workbook (cells stored, rows, columns).
  detalle::LimitesXlsx limites_xlsx{.max_celdas = 2'000'000};
};

// One data row: the text of each header column, in the header's order.
class FilaImport {
 public:
  FilaImport() = default;
  explicit FilaImport(int numero) : numero_(numero) {}

  // The file row number (the header is row 1; blank rows take no number).
  int numero() const { return numero_; }
  // The cell of the column, or empty text when there is no such column.
  const std::string& operator[](std::string_view columna) const;
  bool contiene(std::string_view columna) const;
  // (column name, cell text) pairs in the header's order.
  const std::vector<std::pair<std::string, std::string>>& celdas() const { return celdas_; }

  // Sets a column's text; a repeated name keeps its first place.
  void poner(std::string columna, std::string valor);
  // The whole row at once; the names must be distinct (leer_filas).
  void poner_todas(std::vector<std::pair<std::string, std::string>> celdas) { celdas_ = std::move(celdas); }

 private:
  int numero_ = 0;
  std::vector<std::pair<std::string, std::string>> celdas_;
};

// The rows of a file read with a header row: the first non-blank row names
// the columns. `formato` is "csv" or "xlsx" (else FormatoNoLegible); parse
// failures are ErrorLectura. A file with only a header gives no rows.
std::vector<FilaImport> leer_filas(std::string_view contenido, std::string_view formato,
                                   const OpcionesLectura& opciones = {});

// The non-blank rows of a file without a header, each as its trimmed cells.
// XLSX rows keep only the cells within the first non-blank row's width.
std::vector<std::vector<std::string>> leer_celdas(std::string_view contenido, std::string_view formato,
                                                  const OpcionesLectura& opciones = {});

// The CSV pieces, exposed for their own use and tests.
// The bytes as UTF-8 text, decoded as OpcionesLectura::encoding describes.
std::string decodificar_csv(std::string_view bytes, const std::optional<std::string>& encoding = std::nullopt);
// The delimiter detected on the first non-blank line: the most frequent of
// ";" "," TAB "|" (the earlier on a tie), "," when none occurs.
char detectar_delimitador(std::string_view texto);
// Records of CSV text (double-quote quoting, CRLF, LF or CR line ends,
// malformed quoting read as it comes), cells untrimmed.
std::vector<std::vector<std::string>> partir_csv(std::string_view texto, char delimitador);

// The largest upload that the import screen accepts (5 MiB).
inline constexpr std::size_t MAX_BYTES_FICHERO = 5'242'880;

// "xlsx" when the file name ends in ".xlsx" in any letter case, else "csv".
std::string formato_de_nombre(std::string_view nombre_fichero);

// An uploaded import file checked and read with a header, for the screens:
// refuses with a DomainError carrying the user's message a file over
// MAX_BYTES_FICHERO, one that cannot be read and one without data rows.
// A workbook is read within the bounds of detalle::LIMITES_XLSX_SUBIDA and
// detalle::comprobar_zip, so a zip bomb or a far-right cell is unreadable.
std::vector<FilaImport> leer_fichero_subido(std::string_view contenido, std::string_view nombre_fichero);

// The outcome of one import run.
struct ResumenImport {
  int creadas = 0;
  int actualizadas = 0;
  // (file row number, Spanish reason) of the rows that were not written.
  std::vector<std::pair<int, std::string>> errores;

  int total_procesadas() const { return creadas + actualizadas + static_cast<int>(errores.size()); }
  bool hay_errores() const { return !errores.empty(); }
  void registrar_error(int numero_fila, std::string motivo) { errores.emplace_back(numero_fila, std::move(motivo)); }
};

}  // namespace vel::domain::importexport
