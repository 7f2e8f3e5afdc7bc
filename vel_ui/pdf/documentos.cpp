/*
 * Builds the PDFs of repair orders and quotes. Each public entry gathers its record, customer,
 * vehicle and undeleted lines into one DatosDocumento, and documento_pdf draws that from top to
 * bottom. Drawing relies on the cursor, font and colours left by the previous step, so the order
 * of calls matters. Text stays UTF-8 until safe turns it into Windows-1252 just before it is
 * drawn. A logo or watermark that cannot be read is left out instead of stopping the document.
 */
#include "vel_ui/pdf/documentos.h"

#include <cmath>
#include <utility>

#include "vel_core/datetime.h"
#include "vel_core/log.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/tenancy.h"

namespace vel::ui::pdf {

namespace {

using domain::Cliente;
using domain::LineaDocumento;
using domain::Taller;
using domain::Vehiculo;

bool en_blanco(std::string_view s) { return core::text::strip(s).empty(); }

// Empty parts are skipped, so no separator is left dangling or doubled. A part made only of spaces
// still counts, which is why callers test the joined text with en_blanco.
std::string unir(const std::vector<std::string>& partes, std::string_view sep) {
  std::string out;
  for (const auto& p : partes) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Windows-1252 byte of a code point, or none.
std::optional<unsigned char> cp1252(char32_t cp) {
  // ASCII and U+00A0 to U+00FF keep their value. Code points 0x80 to 0x9F are control characters
  // in Unicode but mostly printable signs in Windows-1252, so they must not pass straight through.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  static constexpr std::pair<char32_t, unsigned char> kTabla[] = {
      {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
      {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
      {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
      {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
  for (const auto& [u, b] : kTabla)
    if (u == cp) return b;
  return std::nullopt;
}

// The bytes of a stored file when they decode as an image; none otherwise.
std::optional<std::string> bytes_usables(const std::optional<std::string>& nombre) {
  if (!nombre || nombre->empty()) return std::nullopt;
  try {
    // A missing file or a storage error ends in the catch below as "no image", logged at debug
    // level only, and the document is still produced.
    std::string bytes = core::storage::default_storage()->open(*nombre);
    if (bytes.empty() || !abrir_imagen(bytes)) return std::nullopt;
    return bytes;
  } catch (const std::exception& e) {
    core::log::get("vel_ui.pdf")->debug("imagen no disponible para el PDF ({}): {}", *nombre, e.what());
    return std::nullopt;
  }
}

// A normalised scale of 0 prints no decimals and any other prints two, so 1.5 becomes "1,50".
std::string cantidad_texto(const core::Decimal& c) { return num(c, c.normalized().scale() == 0 ? 0 : 2); }

// The cut comes after safe, when each character is one byte, so it cannot split one. Text of 53
// bytes or more becomes 51 plus the ellipsis, 52 in all. The result is already Windows-1252 and
// must not go through safe again, which would turn the ellipsis into "?".
std::string descripcion_linea(std::string_view descripcion) {
  std::string s = safe(descripcion);
  if (s.size() > 52) s = s.substr(0, 51) + "\x85";  // "…"
  return s;
}

std::vector<std::string> lineas_cliente(const Cliente& c) {
  std::vector<std::string> out;
  // The business name is used only when first name and surname are both blank.
  std::string nombre(core::text::strip(c.nombre.get() + " " + c.apellidos.get()));
  out.push_back(nombre.empty() ? c.razon_social.get() : nombre);
  if (!c.nif->empty()) out.push_back("NIF: " + c.nif.get());
  for (auto& l : direccion_cliente(c)) out.push_back(std::move(l));
  if (!c.telefono->empty()) out.push_back("Tel: " + c.telefono.get());
  return out;
}

std::vector<std::string> lineas_vehiculo(const Vehiculo& v) {
  std::vector<std::string> out{v.matricula.get(), std::string(core::text::strip(v.marca.get() + " " + v.modelo.get()))};
  // A reading that is absent or zero prints no kilometre line.
  if (v.km_actual.get() && *v.km_actual.get() != 0) out.push_back(num(*v.km_actual.get(), 0) + " km");
  return out;
}

// `documento` is the name of the line field that points to the owning record. Lines come in their
// set order, with creation time deciding ties.
template <class T>
std::vector<LineaDocumento> lineas_vivas(std::string_view documento, const T& registro) {
  auto q = LineaDocumento::todos()
               .filter({{std::string(documento), registro.id.get()}, {"borrado_en__isnull", true}})
               .order_by({"orden", "creado_en"});
  // A record loaded from a named database has its lines read from that same database; an empty
  // alias leaves the query's default.
  if (!registro.db_alias().empty()) q = q.using_(registro.db_alias());
  return q.all();
}

template <class T>
Taller taller_de(const T& registro) {
  auto q = Taller::todos().filter({{"pk", registro.taller.id()}});
  if (!registro.db_alias().empty()) q = q.using_(registro.db_alias());
  return q.get();
}

}  // namespace

// ---------------------------------------------------------------- formats

std::string num(const core::Decimal& valor, int decimales) {
  // Ties round to the even digit: 0.125 with two decimals gives "0,12" and 0.135 gives "0,14".
  const std::string plano = valor.quantize(decimales, core::Rounding::half_even).to_string();
  std::string_view s = plano;
  std::string signo;
  // The sign is set aside so that grouping counts digits only; otherwise -123456 would come out as
  // "-.123.456".
  if (!s.empty() && s.front() == '-') {
    signo = "-";
    s.remove_prefix(1);
  }
  const auto punto = s.find('.');
  const std::string_view entera = s.substr(0, punto);
  std::string out = signo;
  for (std::size_t i = 0; i < entera.size(); ++i) {
    // A dot goes in wherever the digits still to write are a multiple of three: for 1234567 that
    // is before indexes 1 and 4, giving "1.234.567".
    if (i > 0 && (entera.size() - i) % 3 == 0) out += '.';
    out += entera[i];
  }
  if (punto != std::string_view::npos) out += "," + std::string(s.substr(punto + 1));
  return out;
}

std::string num(std::int64_t valor, int decimales) { return num(core::Decimal(valor), decimales); }

// The euro sign is UTF-8 here, so the result needs safe before it is drawn.
std::string eur(const core::Decimal& valor) { return num(valor, 2) + " €"; }

// Decodes UTF-8 one character at a time and writes one Windows-1252 byte for each. It must be
// applied exactly once: "é" becomes the single byte 0xE9, which a second pass would take for a
// broken sequence and replace by "?".
std::string safe(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(texto[k]); };
  while (i < texto.size()) {
    const unsigned char b = byte(i);
    char32_t cp = 0;
    // n stays 0 for bytes that cannot start a character (0x80 to 0xC1 and above 0xF4), and the
    // check below then rejects them.
    std::size_t n = 0;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1F;
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0F;
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07;
      n = 4;
    }
    // The length test comes first so that a sequence cut off at the end of the text is never read
    // past its last byte.
    bool valido = n > 0 && i + n <= texto.size();
    for (std::size_t k = 1; valido && k < n; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) valido = false;
      // Each continuation byte adds six bits: 0xC3 0xA9 starts as 3 and becomes 0xE9.
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    if (valido &&
        ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      valido = false;
    if (!valido) {
      out += '?';
      // Moving on by a single byte lets a good character right after a broken sequence still be
      // read.
      ++i;  // one "?" per stray byte
      continue;
    }
    const auto b1252 = cp1252(cp);
    // A valid character outside the code page becomes one "?", however many bytes it had.
    out += b1252 ? static_cast<char>(*b1252) : '?';
    i += n;
  }
  return out;
}

// These overloads are needed: without them a std::string or a literal would convert equally well
// to string_view and to optional, and the call would be ambiguous.
std::string safe(const std::string& texto) { return safe(std::string_view(texto)); }
std::string safe(const char* texto) { return texto ? safe(std::string_view(texto)) : std::string(); }
std::string safe(const std::optional<std::string>& texto) {
  return texto ? safe(std::string_view(*texto)) : std::string();
}

std::vector<std::string> direccion_cliente(const Cliente& cliente) {
  std::vector<std::string> out;
  if (!en_blanco(cliente.direccion.get())) out.push_back(cliente.direccion.get());
  const std::string provincia = cliente.provincia->empty() ? std::string() : "(" + cliente.provincia.get() + ")";
  std::string linea = unir({cliente.codigo_postal.get(), cliente.municipio.get(), provincia}, " ");
  if (!en_blanco(linea)) out.push_back(std::move(linea));
  return out;
}

// ---------------------------------------------------------------- images

std::optional<std::string> logo_bytes_taller(const Taller& taller) { return bytes_usables(taller.logo.get()); }

std::optional<std::string> logo_bytes_branding(const Taller& taller, std::string_view destino) {
  std::optional<std::string> bytes;
  try {
    const core::Uuid id = taller.id.get();
    // The branding lookup runs inside usar_taller for this workshop's id. Any exception from it
    // counts as no branding image and leads to the fallback below.
    bytes = bytes_usables(domain::usar_taller(id, [&] { return domain::imagen_branding(id, destino); }));
  } catch (const std::exception& e) {
    core::log::get("vel_ui.pdf")->debug("branding no disponible para el PDF ({}): {}", destino, e.what());
  }
  // A watermark has no fallback: without its own image the pages stay plain, whereas other uses
  // take the workshop's logo.
  if (bytes || destino == domain::DestinoBranding::marca_agua) return bytes;
  return logo_bytes_taller(taller);
}

std::optional<std::string> marca_agua_bytes(const Taller& taller) {
  return logo_bytes_branding(taller, domain::DestinoBranding::marca_agua);
}

void PDFConMarcaAgua::header() {
  if (!marca_agua_datos || marca_agua_w <= 0) return;
  if (!probada_) {
    // Set before the attempt, so an image that fails to decode is not tried again on later calls.
    probada_ = true;
    const auto img = abrir_imagen(*marca_agua_datos);
    if (img && img->ancho_px > 0 && img->alto_px > 0) {
      // Height follows the pixel proportions: 800 × 400 pixels at 100 mm wide gives 50 mm.
      alto_mm_ = marca_agua_w * img->alto_px / img->ancho_px;
      imagen_ = cargar_imagen(*img);
    }
  }
  if (!imagen_) return;
  dibujar_imagen(*imagen_, (kAnchoPagina - marca_agua_w) / 2, (kAltoPagina - alto_mm_) / 2, marca_agua_w, alto_mm_);
}

// ---------------------------------------------------------------- documents

std::string documento_pdf(const Taller& taller, const DatosDocumento& d) {
  // The watermark decides the kind of document.
  std::optional<std::string> marca = marca_agua_bytes(taller);
  // Stays 0 for an image without width, and PDFConMarcaAgua::header then draws nothing.
  double marca_w = 0;
  if (marca) {
    const auto img = abrir_imagen(*marca);
    if (!img)
      marca.reset();
    else if (img->ancho_px > 0)
      marca_w = DocumentoPdf::kAnchoTexto * MARCA_AGUA_PCT_ANCHO;
  }
  // The mark's presence is tested before its bytes are moved into the document, so `marca` must
  // not be used after this statement.
  std::unique_ptr<DocumentoPdf> doc =
      marca ? std::make_unique<PDFConMarcaAgua>(std::move(marca), marca_w) : std::make_unique<DocumentoPdf>();
  DocumentoPdf& pdf = *doc;
  constexpr double x0 = DocumentoPdf::kMargen, y0 = DocumentoPdf::kMargen;
  constexpr double ancho = DocumentoPdf::kAnchoTexto;
  constexpr double x_titulo = x0 + ancho * 0.6;  // 123.6
  pdf.add_page();

  // Logo.
  const auto logo = d.destino_logo.empty() ? logo_bytes_taller(taller) : logo_bytes_branding(taller, d.destino_logo);
  double x_bloque = x0;
  double logo_abajo = 0;
  if (logo) {
    if (const auto img = abrir_imagen(*logo)) {
      // Starts from the full allowed height with the width in proportion. If that is too wide, the
      // width is capped and the height reduced by the same ratio, so the logo is not distorted.
      // Sizes are rounded to hundredths of a millimetre, and an image without pixel height is
      // taken as square.
      double h = LOGO_ALTO_MAX_MM;
      double w =
          img->alto_px > 0 ? std::round(LOGO_ALTO_MAX_MM * img->ancho_px / img->alto_px * 100) / 100 : LOGO_ALTO_MAX_MM;
      if (w > LOGO_ANCHO_MAX_MM) {
        h = std::round(h * LOGO_ANCHO_MAX_MM / w * 100) / 100;
        w = LOGO_ANCHO_MAX_MM;
      }
      // Only a logo that was really drawn moves the workshop text to the right; otherwise the text
      // starts at the margin.
      if (pdf.image(*img, x0, y0, w, h)) {
        x_bloque = x0 + w + 3;
        logo_abajo = y0 + h;
      }
    }
  }

  // Workshop block.
  const double w_bloque = x_titulo - x_bloque;
  // The block ends where the title column begins: without a logo it is 123.6 - 12 = 111.6 mm wide,
  // and a wider logo leaves less.
  pdf.set_xy(x_bloque, y0);
  pdf.set_font(Estilo::negrita, 17);
  pdf.cell(w_bloque, 8, safe(taller.nombre_comercial.get()), Alinear::izquierda, false, Tras::debajo);
  pdf.set_font(Estilo::normal, 9);
  pdf.set_text_color(GRIS);
  const std::string nif = taller.nif->empty() ? std::string() : "NIF " + taller.nif.get();
  pdf.cell(w_bloque, 5, safe(unir({taller.razon_social.get(), nif}, " · ")), Alinear::izquierda, false, Tras::debajo);
  const std::string direccion = unir({taller.direccion_fiscal.get(), taller.cp.get(), taller.municipio.get()}, " ");
  if (!en_blanco(direccion)) pdf.cell(w_bloque, 5, safe(direccion), Alinear::izquierda, false, Tras::debajo);
  const std::string tel = taller.telefono->empty() ? std::string() : "Tel: " + taller.telefono.get();
  const std::string fijo = taller.telefono_fijo->empty() ? std::string() : "Fijo: " + taller.telefono_fijo.get();
  // Phones are joined first and the email added after them, so any of the three may be missing
  // without a stray dot.
  const std::string contacto = unir({unir({tel, fijo}, " · "), taller.email.get()}, " · ");
  if (!en_blanco(contacto)) pdf.cell(w_bloque, 5, safe(contacto), Alinear::izquierda, false, Tras::debajo);

  // Title block.
  pdf.set_xy(x_titulo, y0);
  pdf.set_text_color(TINTA);
  pdf.set_font(Estilo::negrita, 15);
  pdf.cell(ancho * 0.4, 8, safe(d.titulo), Alinear::derecha, false, Tras::debajo);
  pdf.set_font(Estilo::negrita, 11);
  pdf.cell(ancho * 0.4, 6, safe(d.numero), Alinear::derecha, false, Tras::debajo);
  pdf.set_font(Estilo::normal, 9);
  pdf.set_text_color(GRIS);
  std::string fecha = "Fecha: " + d.fecha;
  if (!d.estado.empty()) fecha += "   ·   " + d.estado;
  pdf.cell(ancho * 0.4, 5, safe(fecha), Alinear::derecha, false, Tras::debajo);

  // Rule under the header.
  double y = std::max(y0 + 19, logo_abajo) + 3;
  // The 19 mm are the heights of the title block, 8 + 6 + 5. Without a taller logo the rule lies
  // at 12 + 19 + 3 = 34 mm.
  pdf.set_draw_color(LINEA);
  pdf.line(x0, y, x0 + ancho, y);
  pdf.set_xy(x0, y + 3);

  // Customer and vehicle.
  constexpr double w_col = ancho / 2;
  pdf.set_font(Estilo::negrita, 8);
  pdf.set_text_color(GRIS);
  pdf.cell(w_col, 5, safe("CLIENTE"));
  pdf.cell(w_col, 5, safe("VEHÍCULO"));
  pdf.ln(5);
  pdf.set_font(Estilo::normal, 9.5);
  pdf.set_text_color(TINTA);
  const auto izq = lineas_cliente(d.cliente);
  const auto der = lineas_vehiculo(d.vehiculo);
  // Runs to the longer of the two lists. An empty left cell is still drawn, because it carries the
  // cursor to the vehicle column.
  for (std::size_t i = 0; i < std::max(izq.size(), der.size()); ++i) {
    pdf.cell(w_col, 5, i < izq.size() ? safe(izq[i]) : std::string());
    pdf.cell(w_col, 5, i < der.size() ? safe(der[i]) : std::string());
    pdf.ln(5);
  }

  // Detail paragraph.
  pdf.ln(2);
  if (!d.detalle.empty()) {
    pdf.set_font(Estilo::normal, 9.5);
    pdf.set_text_color(GRIS);
    pdf.multi_cell(ancho, 5, safe(d.detalle));
    pdf.ln(1);
  }
  pdf.ln(1);

  // Table of lines; rows that do not fit go on by the automatic page break,
  // without a repeated header.
  static const char* const kCabeceras[] = {"Descripción", "Cant.", "Precio", "Dto.", "IVA", "Importe"};
  // COLS, the headings and the cells of each row below go together by position; a new column has
  // to be added to all three.
  pdf.set_font(Estilo::negrita, 8.5);
  pdf.set_text_color(GRIS);
  pdf.set_fill_color(CAB);
  for (std::size_t i = 0; i < COLS.size(); ++i)
    pdf.cell(COLS[i], 7, safe(kCabeceras[i]), i == 0 ? Alinear::izquierda : Alinear::derecha, true);
  pdf.ln(7);
  pdf.set_font(Estilo::normal, 9);
  pdf.set_text_color(TINTA);
  for (const auto& l : d.lineas) {
    // No safe here, since descripcion_linea has already converted the text.
    pdf.cell(COLS[0], 6.5, descripcion_linea(l.descripcion.get()));
    pdf.cell(COLS[1], 6.5, safe(cantidad_texto(l.cantidad.get())), Alinear::derecha);
    pdf.cell(COLS[2], 6.5, safe(eur(l.precio_unitario.get())), Alinear::derecha);
    pdf.cell(COLS[3], 6.5, safe(num(l.descuento_pct.get()) + "%"), Alinear::derecha);
    pdf.cell(COLS[4], 6.5, safe(num(l.tipo_iva.get()) + "%"), Alinear::derecha);
    pdf.cell(COLS[5], 6.5, safe(eur(l.base_linea())), Alinear::derecha);
    pdf.ln(6.5);
    pdf.line(x0, pdf.y(), x0 + ancho, pdf.y());
  }

  // Totals, right-aligned to the text width.
  pdf.ln(3);
  // Label and amount take 30 + 36 mm, so the block starts at 198 - 66 = 132 and its amounts end at
  // the right edge of the table.
  constexpr double x_totales = x0 + ancho - 30 - 36;  // 132
  struct Total {
    const char* etiqueta;
    const core::Decimal& valor;
    bool destacado;
  };
  // The rows hold references to the amounts in `d`, which outlives them.
  const Total totales[] = {{"Base imponible", d.base, false}, {"IVA", d.iva, false}, {"TOTAL", d.total, true}};
  for (const auto& t : totales) {
    const double h = t.destacado ? 7 : 6;
    pdf.set_x(x_totales);
    pdf.set_font(t.destacado ? Estilo::negrita : Estilo::normal, t.destacado ? 12 : 10);
    pdf.set_text_color(t.destacado ? TINTA : GRIS);
    pdf.cell(30, h, safe(t.etiqueta));
    pdf.set_text_color(t.destacado ? AZUL_TOTAL : TINTA);
    pdf.cell(36, h, safe(eur(t.valor)), Alinear::derecha);
    pdf.ln(h);
  }

  // Footer.
  if (!d.pie.empty()) {
    pdf.ln(4);
    pdf.set_font(Estilo::cursiva, 8.5);
    pdf.set_text_color(GRIS);
    pdf.multi_cell(ancho, 4.5, safe(d.pie));
  }
  return pdf.output();
}

// Related rows are fetched through the order's own database alias, so the whole document comes
// from one database.
std::string pdf_orden(const domain::OrdenReparacion& orden) {
  const std::string alias = orden.db_alias();
  DatosDocumento d;
  d.titulo = "ORDEN DE REPARACIÓN";
  d.numero = "OR-" + std::to_string(orden.numero.get());
  // The opening is an instant, so it is turned into a local date first; the quote's date needs no
  // such step.
  d.fecha = core::local_date(orden.fecha_apertura.get()).dmy_slash();
  d.estado = domain::TipoOrden::choices().label(orden.tipo.get()) + " · " +
             domain::EstadoOR::choices().label(orden.estado.get());
  d.cliente = *orden.cliente.fetch(alias);
  d.vehiculo = *orden.vehiculo.fetch(alias);
  d.lineas = lineas_vivas("orden_reparacion", orden);
  d.base = orden.base_imponible();
  d.iva = orden.total_iva();
  d.total = orden.total();
  if (!orden.descripcion_averia_cliente->empty())
    d.detalle = "Avería indicada: " + orden.descripcion_averia_cliente.get();
  d.pie = "Documento interno de taller (no es factura). Conserve este resguardo.";
  d.destino_logo = domain::DestinoBranding::pdf_or;
  return documento_pdf(taller_de(orden), d);
}

std::string pdf_presupuesto(const domain::Presupuesto& p) {
  const std::string alias = p.db_alias();
  DatosDocumento d;
  d.titulo = "PRESUPUESTO";
  d.numero = "P-" + std::to_string(p.numero.get());
  d.fecha = p.fecha.get().dmy_slash();
  d.estado = domain::EstadoPresupuesto::choices().label(p.estado.get());
  d.cliente = *p.cliente.fetch(alias);
  d.vehiculo = *p.vehiculo.fetch(alias);
  d.lineas = lineas_vivas("presupuesto", p);
  d.base = p.base_imponible();
  d.iva = p.total_iva();
  d.total = p.total();
  d.detalle = p.descripcion.get();
  d.pie = "Presupuesto sin compromiso. Precios con IVA incluido.";
  // The validity sentence goes before the fixed footer text, and a portal decision is appended
  // after both.
  if (p.fecha_validez.get()) d.pie = "Válido hasta el " + p.fecha_validez.get()->dmy_slash() + ". " + d.pie;
  const bool aceptado = p.estado.get() == domain::EstadoPresupuesto::aceptado;
  const bool rechazado = p.estado.get() == domain::EstadoPresupuesto::rechazado;
  // The decision is printed only while the state is still accepted or rejected; a decision time
  // left on a quote in another state prints nothing.
  if (p.decidido_en_portal_en.get() && (aceptado || rechazado)) {
    try {
      const core::LocalDateTime local = core::to_madrid(*p.decidido_en_portal_en.get());
      // The whole sentence is built before it is appended, so an exception on the way leaves the
      // footer as it was.
      d.pie += std::string(aceptado ? " | Aceptado" : " | Rechazado") + " por el cliente a traves de su portal el " +
               local.date.dmy_slash() + " a las " + local.time.hm().substr(0, 5) + ".";
    } catch (const std::exception&) {
      // An instant outside the calendar's years prints no decision.
    }
  }
  d.destino_logo = domain::DestinoBranding::pdf_presu;
  return documento_pdf(taller_de(p), d);
}

}  // namespace vel::ui::pdf
