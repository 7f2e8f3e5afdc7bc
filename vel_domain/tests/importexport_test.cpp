// Import/export field schema, file reading (CSV and XLSX) and cell coercion.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vel_domain/importexport/coercion.h"
#include "vel_domain/importexport/esquema.h"
#include "vel_domain/importexport/lectura.h"

namespace {

using namespace vel::domain::importexport;
using vel::core::Date;
using vel::core::Decimal;
using Celdas = std::vector<std::vector<std::string>>;

// ---------------------------------------------------------------- schema

TEST(EsquemaImportExport, EntitiesHoldTheirFieldsInOrder) {
  // One row per entity code: the expected number of fields and the codes of the first and the last
  // one.
  struct Case {
    std::string entidad;
    std::size_t n;
    std::string primero;
    std::string ultimo;
  };
  for (const auto& c : std::vector<Case>{{"cliente", 12, "nombre", "notas"},
                                         {"vehiculo", 21, "matricula", "notas"},
                                         {"producto", 13, "referencia", "activo"},
                                         {"orden", 19, "numero", "linea_tipo_iva"},
                                         {"factura", 17, "numero_completo", "medio_cobro"}}) {
    const auto campos = campos_de(c.entidad);
    // An ASSERT, because front() and back() below are undefined on an empty vector; a wrong size
    // ends the test here.
    ASSERT_EQ(campos.size(), c.n) << c.entidad;
    EXPECT_EQ(campos.front().campo, c.primero);
    EXPECT_TRUE(campos.front().obligatorio) << c.entidad;
    EXPECT_EQ(campos.back().campo, c.ultimo);
  }
  // Indexes count from zero, so producto[11] is the twelfth of 13 fields, just before "activo".
  // Comparing whole structs checks code, label, type and required flag together, so a change to a
  // label also has to be made here.
  const auto producto = campos_de("producto");
  EXPECT_EQ(producto[1], (CampoImportExport{"descripcion", "Descripción", "texto", true}));
  EXPECT_EQ(producto[11], (CampoImportExport{"tipo_iva", "Tipo de IVA (%)", "decimal", false}));
  EXPECT_EQ(campos_de("cliente")[5].tipo, "email");
  EXPECT_EQ(campos_de("vehiculo")[15], (CampoImportExport{"fecha_ultima_itv", "Última ITV", "fecha", false}));
  const auto factura = campos_de("factura");
  // A required field can stand in the middle of the list: this one is the fifth of factura's 17.
  EXPECT_TRUE(factura[4].obligatorio);
  EXPECT_EQ(factura[4].campo, "fecha_expedicion");
}

TEST(EsquemaImportExport, GivesAFreshCopyAndRefusesUnknownCodes) {
  auto campos = campos_de("cliente");
  campos.clear();
  EXPECT_EQ(campos_de("cliente").size(), 12u);
  // An unknown entity is an exception, not an empty list, so a mistyped code can't pass for an
  // entity without fields.
  EXPECT_THROW(campos_de("contaplus"), std::out_of_range);
}

// ---------------------------------------------------------------- coercion

TEST(Coercion, ConvertsValidText) {
  // The expected value fixes the type of the result as well as its content: std::monostate stands
  // for "no value" and differs from an empty std::string.
  struct Case {
    std::string valor;
    std::string tipo;
    ValorCelda esperado;
  };
  // Empty or blank text gives monostate for entero, decimal, fecha and booleano, but an empty
  // string for texto and email. The dot depends on the type: as entero "2.345" is 2345, as decimal
  // "1.5" is one and a half, and in "2.345,67 €" the comma marks the decimals, so the dot is
  // grouping. An entero drops what follows the comma, "12,7" giving 12. In dates the day comes
  // first unless the year leads, and a time after a space is ignored.
  const std::vector<Case> cases{
      {"  hola  ", "texto", std::string("hola")},
      {"", "texto", std::string()},
      {" particular ", "opcion", std::string("particular")},
      {"", "entero", std::monostate{}},
      {"2.345", "entero", std::int64_t{2345}},
      {"12,7", "entero", std::int64_t{12}},
      {"-3", "entero", std::int64_t{-3}},
      {"+7", "entero", std::int64_t{7}},
      {"1 000", "entero", std::int64_t{1000}},
      {"   ", "decimal", std::monostate{}},
      {"2.345,67 €", "decimal", Decimal::from_string("2345.67")},
      {"12%", "decimal", Decimal::from_string("12")},
      {"1,5", "decimal", Decimal::from_string("1.5")},
      {"1.5", "decimal", Decimal::from_string("1.5")},
      {"-0,10", "decimal", Decimal::from_string("-0.10")},
      {"1.2e3", "decimal", Decimal::from_string("1200")},
      {"", "fecha", std::monostate{}},
      {"5/3/2024", "fecha", *Date::from_ymd(2024, 3, 5)},
      {"2024-03-05 10:20", "fecha", *Date::from_ymd(2024, 3, 5)},
      {"2024-03-05 00:00:00", "fecha", *Date::from_ymd(2024, 3, 5)},
      {"05-03-2024", "fecha", *Date::from_ymd(2024, 3, 5)},
      {"5.3.2024", "fecha", *Date::from_ymd(2024, 3, 5)},
      {"2024/3/5", "fecha", *Date::from_ymd(2024, 3, 5)},
      {"29/02/2024", "fecha", *Date::from_ymd(2024, 2, 29)},
      {"", "booleano", std::monostate{}},
      {"SÍ", "booleano", true},
      {"X", "booleano", true},
      {"True", "booleano", true},
      {"verdadero", "booleano", true},
      {"No", "booleano", false},
      {"0", "booleano", false},
      {"Falso", "booleano", false},
      {"", "email", std::string()},
      {" Ana@Taller.ES ", "email", std::string("Ana@Taller.ES")},
  };
  for (const auto& c : cases) {
    // Declared outside the macro, whose statement runs in a block of its own, so that the value is
    // still there for the comparison.
    ValorCelda v;
    ASSERT_NO_THROW(v = coercer(c.valor, c.tipo)) << c.tipo << " " << c.valor;
    EXPECT_EQ(v, c.esperado) << c.tipo << " «" << c.valor << "»";
  }
  // The decimal keeps the scale as written.
  EXPECT_EQ(std::get<Decimal>(coercer("1,50", "decimal")).to_string(), "1.50");
}

TEST(Coercion, RefusesInvalidTextWithTheSpanishReason) {
  // The whole message is compared, including the quoted value, which appears trimmed: " - " is
  // reported as «-».
  struct Case {
    std::string valor;
    std::string tipo;
    std::string motivo;
  };
  // Several rows sit just beyond an accepted form. ",5" fails as entero for lack of a digit before
  // the comma, while "12,7" passes. The twenty nines exceed the 64-bit maximum of
  // 9223372036854775807. "31/02/2024" has the right shape but names no real day, "05/03/24" has a
  // two-digit year, and a "T" before the time is refused where a space is accepted. "NaN" and
  // "inf" are refused although many number parsers take them.
  const std::vector<Case> cases{
      {"12a", "entero", "«12a» no es un número entero válido."},
      {" - ", "entero", "«-» no es un número entero válido."},
      {"+-3", "entero", "«+-3» no es un número entero válido."},
      {",5", "entero", "«,5» no es un número entero válido."},
      {"99999999999999999999", "entero", "«99999999999999999999» no es un número entero válido."},
      {"abc", "decimal", "«abc» no es un número decimal válido."},
      {"1,2,3", "decimal", "«1,2,3» no es un número decimal válido."},
      {"NaN", "decimal", "«NaN» no es un número decimal válido."},
      {"inf", "decimal", "«inf» no es un número decimal válido."},
      {"05/03/24", "fecha", "«05/03/24» no es una fecha válida (usa dd/mm/aaaa o aaaa-mm-dd)."},
      {"31/02/2024", "fecha", "«31/02/2024» no es una fecha válida (usa dd/mm/aaaa o aaaa-mm-dd)."},
      {"2024-03-05T10:00", "fecha", "«2024-03-05T10:00» no es una fecha válida (usa dd/mm/aaaa o aaaa-mm-dd)."},
      {"marzo", "fecha", "«marzo» no es una fecha válida (usa dd/mm/aaaa o aaaa-mm-dd)."},
      {" quizá ", "booleano", "«quizá» no es un valor de sí/no válido."},
      {"ana@taller", "email", "«ana@taller» no parece un email válido."},
      {"ana.taller.es", "email", "«ana.taller.es» no parece un email válido."},
  };
  for (const auto& c : cases) {
    try {
      // The result is dropped on purpose: reaching the next line already means the text was
      // accepted. ADD_FAILURE records that and lets the remaining cases run.
      coercer(c.valor, c.tipo);
      ADD_FAILURE() << c.tipo << " «" << c.valor << "» was accepted";
    } catch (const ErrorCoercion& e) {
      EXPECT_EQ(e.message(), c.motivo);
    }
  }
}

// ---------------------------------------------------------------- CSV

TEST(LecturaCsv, DecodesUtf8Windows1252AndLatin1) {
  // With std::nullopt the decoder has to work out the encoding from the bytes; otherwise the
  // caller names it.
  struct Case {
    std::string bytes;
    std::optional<std::string> encoding;
    std::string texto;
  };
  // Byte 0x80 tells the encodings apart: Windows-1252 gives "€", Latin-1 gives the control
  // character U+0080, which is C2 80 in UTF-8, and broken UTF-8 gives U+FFFD, written EF BF BD. An
  // unknown name such as "klingon" is no error, and the text is still read as UTF-8 without its
  // mark. When adding rows, remember that a \x escape swallows each hex digit after it, so the
  // next character must not be 0-9 or a-f.
  const std::vector<Case> cases{
      {"\xEF\xBB\xBFnombre;cami\xC3\xB3n", std::nullopt, "nombre;camión"},
      {"nombre;cami\xC3\xB3n", std::nullopt, "nombre;camión"},
      // Saved by a spreadsheet program on Windows: not UTF-8, read as Windows-1252.
      {"Cami\xF3n;Peque\xF1o;\x80 5", std::nullopt, "Camión;Pequeño;€ 5"},
      // UTF-8 with one stray byte: only that byte is replaced.
      {"Cami\xC3\xB3n;Peque\xF1o;\xFF", std::nullopt, "Camión;Peque\xEF\xBF\xBDo;\xEF\xBF\xBD"},
      {"\xEF\xBB\xBFnombre\ncami\xC3\xB3n \x80\n", std::nullopt, "nombre\ncamión \xEF\xBF\xBD\n"},
      {"Cami\xF3n \x80", std::string("latin-1"), "Camión \xC2\x80"},
      {"Cami\xF3n \x80", std::string("Windows-1252"), "Camión €"},
      {"\xEF\xBB\xBFok \xFF", std::string("utf-8"), "ok \xEF\xBF\xBD"},
      {"\xEF\xBB\xBFok", std::string("utf_8_sig"), "ok"},
      {"\xEF\xBB\xBFok \xC3\xB1", std::string("klingon"), "ok ñ"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodificar_csv(c.bytes, c.encoding), c.texto) << c.bytes;
}

TEST(LecturaCsv, DetectsTheDelimiterOnTheFirstNonBlankLine) {
  struct Case {
    std::string texto;
    char delimitador;
  };
  // In the first row the opening line has one ";" and one ",", and the three commas of the second
  // line don't count. Without any candidate, as in "nombre" or empty text, the answer is a comma.
  // In the last row two quoted commas outnumber the single ";" outside the quotes.
  const std::vector<Case> cases{
      {"a;b,c\n1,2,3,4", ';'},  // a tie: ";" comes first
      {"a,b,c;d", ','},        {"a\tb\tc", '\t'},    {"a|b|c,d", '|'}, {"nombre", ','}, {"", ','},
      {"\n  \r\n x;y", ';'},   {"\"a,b,c\";d", ','},  // quoting is ignored by the count
  };
  for (const auto& c : cases) EXPECT_EQ(detectar_delimitador(c.texto), c.delimitador) << c.texto;
}

TEST(LecturaCsv, SplitsRecordsByTheUsualRules) {
  struct Case {
    std::string texto;
    Celdas registros;
  };
  // CRLF, a lone CR and a lone LF each end a record, but a line break inside quotes belongs to the
  // cell. A quote opens a quoted part at the start of a cell; in the middle, as in ab"c", it is
  // plain text. Text after the closing quote is appended, so "de"f gives def, and an unclosed
  // quote runs to the end of the input. A trailing comma adds an empty cell, whereas an empty line
  // gives a record with no cells at all.
  const std::vector<Case> cases{
      {"a,b\r\nc,d\re,f\ng,h", {{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}}},
      {"\"x,y\",\"di\"\"jo\"\n", {{"x,y", "di\"jo"}}},
      {"\"dos\nlíneas\",z", {{"dos\nlíneas", "z"}}},
      {"a, b,", {{"a", " b", ""}}},
      {"ab\"c\",\"de\"f,\"sin cerrar", {{"ab\"c\"", "def", "sin cerrar"}}},
      {"a\n\nb", {{"a"}, {}, {"b"}}},
  };
  // Spaces survive at this level, as " b" shows; trimming and dropping blank rows are seen in
  // leer_celdas and leer_filas.
  for (const auto& c : cases) EXPECT_EQ(partir_csv(c.texto, ','), c.registros) << c.texto;
}

// Turns the rows into plain nested vectors that can be compared with a literal table. Column order
// is kept, but row numbers are lost, so the tests check numero() separately.
std::vector<std::vector<std::pair<std::string, std::string>>> celdas_de(const std::vector<FilaImport>& filas) {
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  for (const auto& f : filas) out.push_back(f.celdas());
  return out;
}

TEST(LecturaCsv, ShapesRowsUnderTheHeader) {
  // The first line holds nothing but the byte order mark, so the header is on the second. The
  // ";;;" line and the empty line are both blank rows, Ana's row is one cell short and Luis's is
  // one too long.
  const std::string csv =
      "\xEF\xBB\xBF\n"
      " Nombre ;NIF;Nombre;Notas\r\n"
      ";;;\r\n"
      "  Ana ;123;Ana María\r\n"
      "\r\n"
      "Luis;456;L;nota;sobra\r\n";
  const auto filas = leer_filas(csv, "csv");
  // An ASSERT, since the lines below index both rows.
  ASSERT_EQ(filas.size(), 2u);
  // Numbers count the rows that aren't blank, with the header as 1. Luis is therefore row 3,
  // although he stands on the sixth line of the text.
  EXPECT_EQ(filas[0].numero(), 2);
  EXPECT_EQ(filas[1].numero(), 3);
  using P = std::pair<std::string, std::string>;
  // The repeated "Nombre" keeps its first place and the later column's value;
  // the short row gets empty text, the extra cell is dropped.
  EXPECT_EQ(celdas_de(filas), (std::vector<std::vector<P>>{{{"Nombre", "Ana María"}, {"NIF", "123"}, {"Notas", ""}},
                                                           {{"Nombre", "L"}, {"NIF", "456"}, {"Notas", "nota"}}}));
  EXPECT_EQ(filas[1]["NIF"], "456");
  // A missing column reads as empty text, just like an empty cell; contiene() is what tells the
  // two apart.
  EXPECT_EQ(filas[1]["Falta"], "");
  EXPECT_FALSE(filas[1].contiene("Falta"));

  // At this level a header without data, or no content at all, gives an empty list. It is
  // leer_fichero_subido that turns this into an error for the user.
  EXPECT_TRUE(leer_filas("nombre;nif\r\n\r\n", "csv").empty());
  EXPECT_TRUE(leer_filas("", "csv").empty());
  // leer_celdas trims cells and drops blank rows but doesn't fit rows to the header: the second
  // row keeps its single cell.
  EXPECT_EQ(leer_celdas("\n a ; b \n\n c \n", "csv"), (Celdas{{"a", "b"}, {"c"}}));
  OpcionesLectura opciones;
  // A given delimiter overrides detection, which would settle the tie in "a;b,c" for ";" and yield
  // "a" and "b,c".
  opciones.delimitador = ",";
  EXPECT_EQ(leer_celdas("a;b,c", "csv", opciones), (Celdas{{"a;b", "c"}}));
}

TEST(LecturaCsv, RefusesFormatsThatAreNotRead) {
  // The content is valid CSV, so the refusal can come from nothing but the format name.
  EXPECT_THROW(leer_filas("a,b", "contaplus"), FormatoNoLegible);
  EXPECT_THROW(leer_celdas("a,b", "xls"), FormatoNoLegible);
}

// ---------------------------------------------------------------- XLSX

class TempFile {
 public:
  // Picks a name without creating the file; libxlsxwriter writes it later. The process id keeps
  // test processes running side by side apart, and the counter separates the files within one
  // process.
  TempFile() {
    path_ = std::filesystem::temp_directory_path() /
            ("vel_importexport_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".xlsx");
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }
  // Call this after workbook_close(), which is when libxlsxwriter writes the file. Binary mode
  // matters because a workbook is a ZIP archive; the empty braces are the end-of-stream iterator.
  std::string bytes() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// Arguments follow the field order of lxw_datetime. Zeros for year, month and day make a pure time
// of day, as with t1 below.
lxw_datetime dt(int y, int m, int d, int h = 0, int mi = 0, double s = 0) { return {y, m, d, h, mi, s}; }

// A workbook with a first sheet and a second, active one holding text,
// numbers, dates, times, booleans, a formula with its saved result and
// empty cells.
std::string libro_de_prueba() {
  TempFile f;
  lxw_workbook* wb = workbook_new(f.path().c_str());
  lxw_format* iso = workbook_add_format(wb);
  // A workbook stores dates and times as plain numbers, and the number format alone marks them as
  // such. Hence the different formats here: each is another way in which the reader has to
  // recognise a date.
  format_set_num_format(iso, "yyyy-mm-dd");
  lxw_format* corta = workbook_add_format(wb);
  // Chosen by its built-in index instead of a format string; the cell that uses it must still come
  // back as a date.
  format_set_num_format_index(corta, 14);
  lxw_format* hora = workbook_add_format(wb);
  format_set_num_format(hora, "hh:mm:ss");
  lxw_format* dmy = workbook_add_format(wb);
  format_set_num_format(dmy, "dd/mm/yyyy hh:mm");
  lxw_format* euros = workbook_add_format(wb);
  // A format with a currency sign that must not be taken for a date or applied to the text: 1234.5
  // is expected back as "1234.5".
  format_set_num_format(euros, "#,##0.00 \"€\"");

  lxw_worksheet* primera = workbook_add_worksheet(wb, "Primera");
  worksheet_write_string(primera, 0, 0, "solo", nullptr);
  worksheet_write_string(primera, 1, 0, "primera hoja", nullptr);

  // Rows and columns count from zero. Row 0 stays empty, the header is in row 1, and data is in
  // rows 2, 4 and 5 with an empty row 3 between them, so a reader should find three data rows.
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Datos");
  worksheet_write_string(ws, 1, 0, "Nombre", nullptr);
  worksheet_write_string(ws, 1, 1, "Cantidad", nullptr);
  worksheet_write_string(ws, 1, 2, "Alta", nullptr);
  worksheet_write_string(ws, 1, 3, "Hora", nullptr);
  worksheet_write_string(ws, 1, 4, "Activo", nullptr);
  worksheet_write_string(ws, 1, 5, "Total", nullptr);
  worksheet_write_string(ws, 1, 6, "Precio", nullptr);

  worksheet_write_string(ws, 2, 0, "  Camión grúa ", nullptr);
  worksheet_write_number(ws, 2, 1, 12, nullptr);
  lxw_datetime d1 = dt(2024, 3, 5);
  worksheet_write_datetime(ws, 2, 2, &d1, iso);
  lxw_datetime t1 = dt(0, 0, 0, 10, 20, 30);
  worksheet_write_datetime(ws, 2, 3, &t1, hora);
  worksheet_write_boolean(ws, 2, 4, 1, nullptr);
  // Stores 24 as the formula's saved result, B3 being the 12 written above. The test expects that
  // number, not the formula text.
  worksheet_write_formula_num(ws, 2, 5, "=B3*2", nullptr, 24);
  worksheet_write_number(ws, 2, 6, 1234.5, euros);

  worksheet_write_string(ws, 4, 0, "Ana", nullptr);
  worksheet_write_number(ws, 4, 1, 12.5, nullptr);
  // The first day of the 1900 date system, stored as 1. That system counts a 29 February 1900 that
  // didn't exist, so a conversion tuned to later dates is one day off here.
  lxw_datetime d2 = dt(1900, 1, 1);
  worksheet_write_datetime(ws, 4, 2, &d2, corta);
  lxw_datetime d3 = dt(2024, 12, 31, 8, 5, 0);
  worksheet_write_datetime(ws, 4, 3, &d3, dmy);
  worksheet_write_boolean(ws, 4, 4, 0, nullptr);
  worksheet_write_blank(ws, 4, 6, euros);  // formatted but empty

  worksheet_write_number(ws, 5, 1, -0.25, nullptr);
  // Makes the second sheet the active one; without this the default reading would return
  // "Primera".
  worksheet_activate(ws);
  // EXPECT, because ASSERT macros need a function returning void. Closing writes the file, so the
  // bytes are read afterwards, and they are copied into the result before f's destructor deletes
  // the file.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  return f.bytes();
}

TEST(LecturaXlsx, ReadsTheActiveSheetAsText) {
  const auto bytes = libro_de_prueba();
  const auto filas = leer_filas(bytes, "xlsx");
  using P = std::pair<std::string, std::string>;
  // Dates come with a time even where the cell shows none, a pure time comes without a date, and
  // whole numbers carry no ".0". In the second row "Total" was not written at all and "Precio" is
  // formatted but empty; both read as empty text.
  EXPECT_EQ(celdas_de(filas), (std::vector<std::vector<P>>{{{"Nombre", "Camión grúa"},
                                                            {"Cantidad", "12"},
                                                            {"Alta", "2024-03-05 00:00:00"},
                                                            {"Hora", "10:20:30"},
                                                            {"Activo", "True"},
                                                            {"Total", "24"},
                                                            {"Precio", "1234.5"}},
                                                           {{"Nombre", "Ana"},
                                                            {"Cantidad", "12.5"},
                                                            {"Alta", "1900-01-01 00:00:00"},
                                                            {"Hora", "2024-12-31 08:05:00"},
                                                            {"Activo", "False"},
                                                            {"Total", ""},
                                                            {"Precio", ""}},
                                                           {{"Nombre", ""},
                                                            {"Cantidad", "-0.25"},
                                                            {"Alta", ""},
                                                            {"Hora", ""},
                                                            {"Activo", ""},
                                                            {"Total", ""},
                                                            {"Precio", ""}}}));
  // The blank first row takes no number: the header is row 1.
  EXPECT_EQ(filas[0].numero(), 2);
  // A date cell's text reads back as the date.
  EXPECT_EQ(coercer(filas[0]["Alta"], "fecha"), ValorCelda(*Date::from_ymd(2024, 3, 5)));
  // The text "True" produced for a boolean cell has to be among the words coercer accepts,
  // otherwise a workbook's own booleans couldn't be imported.
  EXPECT_EQ(coercer(filas[0]["Activo"], "booleano"), ValorCelda(true));
}

TEST(LecturaXlsx, ChoosesTheSheetByNameOrIndex) {
  const auto bytes = libro_de_prueba();
  const Celdas primera{{"solo"}, {"primera hoja"}};
  OpcionesLectura por_nombre;
  por_nombre.hoja = std::string("Primera");
  EXPECT_EQ(leer_celdas(bytes, "xlsx", por_nombre), primera);
  OpcionesLectura por_indice;
  // hoja takes a name or a zero-based index: 0 is "Primera", 1 is "Datos", and the 2 used below is
  // one past the end.
  por_indice.hoja = 0;
  EXPECT_EQ(leer_celdas(bytes, "xlsx", por_indice), primera);
  OpcionesLectura falta;
  falta.hoja = std::string("Otra");
  EXPECT_THROW(leer_celdas(bytes, "xlsx", falta), ErrorLectura);
  falta.hoja = 2;
  EXPECT_THROW(leer_celdas(bytes, "xlsx", falta), ErrorLectura);
}

TEST(LecturaXlsx, AFarAwayCellIsReadWithoutFillingTheSheet) {
  TempFile f;
  lxw_workbook* wb = workbook_new(f.path().c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  worksheet_write_string(ws, 0, 0, "A", nullptr);
  worksheet_write_string(ws, 0, 1, "B", nullptr);
  worksheet_write_number(ws, 1, 0, 1, nullptr);
  // The last cell a sheet can have, XFD1048576. Filling the whole rectangle up to it would mean
  // some 17 thousand million cells.
  worksheet_write_string(ws, 1048575, 16383, "lejos", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  // The far cell lies right of the first row's width: it is dropped, its
  // row is then blank, and no row grows to the sheet's width.
  const auto celdas = leer_celdas(f.bytes(), "xlsx");
  EXPECT_EQ(celdas, (Celdas{{"A", "B"}, {"1"}}));
  const auto filas = leer_filas(f.bytes(), "xlsx");
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_EQ(filas[0]["B"], "");
}

TEST(LecturaXlsx, RowsKeepTheHeadersWidthSoFarCellsCostNothing) {
  // One cell in column XFD on each of 20,000 rows: read within the header's
  // width, every row blank beyond it.
  TempFile f;
  lxw_workbook* wb = workbook_new(f.path().c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  worksheet_write_string(ws, 0, 0, "nombre", nullptr);
  worksheet_write_string(ws, 0, 1, "nif", nullptr);
  for (lxw_row_t r = 1; r <= 20'000; ++r) worksheet_write_string(ws, r, 16383, "x", nullptr);
  worksheet_write_string(ws, 20'001, 0, "Ana", nullptr);
  // One column beyond the two-column header: this cell is dropped, while "Ana" keeps the row
  // itself alive.
  worksheet_write_string(ws, 20'001, 2, "fuera", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  const auto filas = leer_filas(f.bytes(), "xlsx");
  ASSERT_EQ(filas.size(), 1u);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(filas[0].celdas(), (std::vector<P>{{"nombre", "Ana"}, {"nif", ""}}));
  // Through the upload, the same cell right of column IV is unreadable.
  try {
    // leer_filas has just read the same bytes without complaint; the stricter column limit belongs
    // to the upload, which reports it with the general message for unreadable files.
    leer_fichero_subido(f.bytes(), "clientes.xlsx");
    ADD_FAILURE() << "accepted";
  } catch (const vel::core::DomainError& e) {
    EXPECT_EQ(e.message(), "No se ha podido leer el fichero. ¿Es un CSV o un .xlsx válido?");
  }
}

TEST(LecturaCsv, AWideHeaderShapesEveryRowWithItsOwnCells) {
  std::string cabecera = "c0", fila = "v0";
  for (int i = 1; i < 20'000; ++i) {
    // Columns 15,000 to 19,999 reuse the names c0 to c4999, which leaves 15,000 distinct ones.
    // Column 15,001 is called c1 again, so c1 ends up with v15001, while c14999 occurs once and
    // keeps its own value.
    cabecera += ";c" + std::to_string(i % 15'000);  // 5,000 names repeated
    fila += ";v" + std::to_string(i);
  }
  const auto filas = leer_filas(cabecera + "\n" + fila + "\n", "csv");
  ASSERT_EQ(filas.size(), 1u);
  ASSERT_EQ(filas[0].celdas().size(), 15'000u);
  EXPECT_EQ(filas[0]["c1"], "v15001");  // the later column of the name
  EXPECT_EQ(filas[0]["c14999"], "v14999");
  // A repeated name stays where it first appeared, here in second place, although its value comes
  // from far to the right.
  EXPECT_EQ(filas[0].celdas()[1].first, "c1");
}

TEST(LecturaXlsx, RefusesBytesThatAreNoWorkbook) {
  EXPECT_THROW(leer_filas("nombre;nif\nAna;1\n", "xlsx"), ErrorLectura);
  // Starts with the ZIP signature but holds no archive. The length 9 counts P, K, the two control
  // bytes, the space and "roto"; adjust it if the text changes.
  EXPECT_THROW(leer_filas(std::string("PK\x03\x04 roto", 9), "xlsx"), ErrorLectura);
  // Empty content is an error for xlsx, while for csv it gives no rows.
  EXPECT_THROW(leer_filas("", "xlsx"), ErrorLectura);
}

// ---------------------------------------------------------------- uploads

TEST(FicheroSubido, ChecksSizeReadabilityAndDataRows) {
  // The extension is matched regardless of case, and the other names tried, even "viejo.xls", fall
  // back to csv.
  EXPECT_EQ(formato_de_nombre("Clientes.XLSX"), "xlsx");
  EXPECT_EQ(formato_de_nombre("viejo.xls"), "csv");
  EXPECT_EQ(formato_de_nombre(""), "csv");

  // Exactly the limit is accepted, one byte more is refused.
  std::string grande = "nombre\nAna\n";
  // The padding spaces follow the last line break and so form a blank row, which is dropped: the
  // file still has exactly one data row.
  grande.resize(MAX_BYTES_FICHERO, ' ');
  EXPECT_EQ(leer_fichero_subido(grande, "c.csv").size(), 1u);
  grande += ' ';
  struct Case {
    std::string contenido;
    std::string nombre;
    std::string mensaje;
  };
  // The second row is CSV text under an .xlsx name: the name decides the reader, and its failure
  // reaches the user as a DomainError. A lone header and an empty file share one message.
  const std::vector<Case> cases{
      {grande, "c.csv", "El fichero es demasiado grande (máximo 5 MB). Divídelo en partes."},
      {"nombre\nAna\n", "clientes.xlsx", "No se ha podido leer el fichero. ¿Es un CSV o un .xlsx válido?"},
      {"nombre;nif\n", "clientes.csv", "El fichero no tiene filas de datos (¿falta la cabecera?)."},
      {"", "clientes.csv", "El fichero no tiene filas de datos (¿falta la cabecera?)."},
  };
  for (const auto& c : cases) {
    try {
      leer_fichero_subido(c.contenido, c.nombre);
      ADD_FAILURE() << c.nombre << " was accepted";
    } catch (const vel::core::DomainError& e) {
      EXPECT_EQ(e.message(), c.mensaje);
    }
  }
  EXPECT_EQ(leer_fichero_subido(libro_de_prueba(), "datos.xlsx").size(), 3u);
}

TEST(ResumenImport, CountsAndRecordsErrors) {
  ResumenImport r;
  EXPECT_FALSE(r.hay_errores());
  r.creadas = 3;
  r.actualizadas = 2;
  r.registrar_error(4, "«x» no es un número entero válido.");
  EXPECT_TRUE(r.hay_errores());
  // Rows with errors count as processed: 3 created, 2 updated and 1 failed make 6.
  EXPECT_EQ(r.total_procesadas(), 6);
  EXPECT_EQ(r.errores, (std::vector<std::pair<int, std::string>>{{4, "«x» no es un número entero válido."}}));
}

}  // namespace
