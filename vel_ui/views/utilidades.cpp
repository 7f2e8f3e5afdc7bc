/*
 * Turns posted and query text into values the back-office screens can use, and stored values into
 * the text and JSON their pages show. Readers fall back to a default, an empty value or none when
 * the text is bad, and leer_entero gives the page and whole-number readers one shared grammar. On
 * the way out, linea_documento_json gathers a document line through the formatters and the type
 * helpers; its input texts use the decimal comma that _dec accepts back. The only shared state is
 * the cloud address source, kept behind a mutex: registrar_fuente_url_cloud sets it, and
 * url_publica on a desktop gives no address until that has happened.
 */
#include "vel_ui/views/utilidades.h"

#include <charconv>
#include <memory>
#include <mutex>

#include "vel_core/errors.h"
#include "vel_core/middleware/host.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_domain/services/identidad.h"
#include "vel_ui/pdf/documentos.h"
#include "vel_ui/tenant.h"

namespace vel::ui {

namespace {

constexpr std::string_view kWhatsApp = "https://wa.me/";

// Only ASCII blanks match. Bytes of a multi-byte UTF-8 character never do, so trimming with this
// cannot cut a character in half.
bool es_blanco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's text and must not outlive it.
std::string_view sin_blancos(std::string_view s) {
  while (!s.empty() && es_blanco(s.front())) s.remove_prefix(1);
  while (!s.empty() && es_blanco(s.back())) s.remove_suffix(1);
  return s;
}

// Numbers beyond 64 bits are kept apart from text that is no number, because numero_de_pagina
// sends the first to the last page and the second to page 1.
enum class Entero { valido, no_entero, demasiado_grande, demasiado_pequeno };

// Optional sign and ASCII digits, surrounding blanks (Unicode ones too, a
// pasted no-break space) allowed.
Entero leer_entero(std::string_view entrada, std::int64_t& valor) {
  // `texto` below is a view into this string, so it has to stay alive until the digits are copied.
  const std::string recortado = core::text::strip(entrada);
  std::string_view texto = recortado;
  const bool negativo = !texto.empty() && texto.front() == '-';
  // One sign at most is taken off; in "+-5" the "-" is left over and fails the digit check.
  if (!texto.empty() && (texto.front() == '+' || texto.front() == '-')) texto.remove_prefix(1);
  if (texto.empty() || !std::all_of(texto.begin(), texto.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Entero::no_entero;
  // from_chars reads a leading "-" but refuses "+", so only the minus is put back. Converting it
  // together with the digits also lets the lowest 64-bit value through, whose magnitude alone
  // would overflow.
  std::string digitos = negativo ? "-" : "";
  digitos += texto;
  const auto [fin, ec] = std::from_chars(digitos.data(), digitos.data() + digitos.size(), valor);
  if (ec == std::errc::result_out_of_range) return negativo ? Entero::demasiado_pequeno : Entero::demasiado_grande;
  if (ec != std::errc() || fin != digitos.data() + digitos.size()) return Entero::no_entero;
  return Entero::valido;
}

// `mutex` guards the pointer, not the call: the function behind it is const and shared, so a
// reader can go on using its copy while another is installed.
struct EstadoFuenteUrlCloud {
  std::mutex mutex;
  std::shared_ptr<const FuenteUrlCloud> fuente;
};

EstadoFuenteUrlCloud& fuente_url_cloud() {
  // Built on first use, so registering works however early in the start-up it is called.
  static EstadoFuenteUrlCloud estado;
  return estado;
}

}  // namespace

std::optional<domain::Taller> _taller(const core::http::Request& request) { return taller_de_request(request, true); }

std::optional<std::string> wa_link(std::string_view telefono, std::string_view texto) {
  std::string e164;
  try {
    e164 = domain::services::normalizar_telefono(telefono);
  } catch (const core::DomainError&) {
    return std::nullopt;
  }
  // Letters, digits, "-", ".", "_", "~" and "/" stay; every other byte is %XX.
  return std::string(kWhatsApp) + e164.substr(1) + "?text=" + core::text::percent_encode(texto, "/");
}

// Locks by exclusion: a state that is not in ESTADOS_OR_NO_EDITABLE, even an unknown one, leaves
// the order editable.
bool _or_editable(const domain::OrdenReparacion& orden) {
  const std::string& estado = orden.estado.get();
  return std::find(ESTADOS_OR_NO_EDITABLE.begin(), ESTADOS_OR_NO_EDITABLE.end(), estado) ==
         ESTADOS_OR_NO_EDITABLE.end();
}

std::int64_t numero_de_paginas(std::int64_t total, std::int64_t tamano) {
  if (total <= 0 || tamano <= 0) return 1;
  // Division rounded up: 100 rows of 50 give 149 / 50 = 2 pages, 101 rows give 150 / 50 = 3.
  return (total + tamano - 1) / tamano;
}

std::int64_t numero_de_pagina(const std::optional<std::string>& valor, std::int64_t num_paginas) {
  if (!valor) return 1;
  std::int64_t numero = 0;
  switch (leer_entero(*valor, numero)) {
    case Entero::no_entero:
      return 1;
    // Too large or too small for 64 bits is still a whole number outside the list, so it ends like
    // "0" or "999" in a list of three pages: on the last one.
    case Entero::demasiado_grande:
    case Entero::demasiado_pequeno:
      return num_paginas;
    case Entero::valido:
      break;
  }
  return numero < 1 || numero > num_paginas ? num_paginas : numero;
}

std::string _qs_pagina(std::initializer_list<std::pair<std::string_view, std::string_view>> parametros) {
  // Form encoding: a blank is "+", as the browser's own forms send it.
  const auto codificar = [](std::string_view s) {
    const std::string codificado = core::text::percent_encode_component(s);
    std::string out;
    for (std::size_t i = 0; i < codificado.size(); ++i) {
      // Near the end of the text compare looks at fewer than three characters and simply does not
      // match. On a match, `i += 2` and the loop's own step skip the whole "%20".
      if (codificado.compare(i, 3, "%20") == 0) {
        out += '+';
        i += 2;
      } else {
        out += codificado[i];
      }
    }
    return out;
  };
  std::string qs;
  for (const auto& [clave, valor] : parametros) {
    // An unset filter leaves no trace in the links: q "ana" with an empty importado gives
    // "q=ana&".
    if (valor.empty()) continue;
    qs += codificar(clave) + "=" + codificar(valor) + "&";
  }
  return qs;
}

std::string _filtro_importado(const core::http::Request& request) {
  const std::string valor = request.query.get("importado", "");
  for (const auto filtro : FILTROS_IMPORTADO)
    if (filtro == valor) return valor;
  return "";
}

std::optional<core::Uuid> _uuid_o_none(const std::optional<std::string>& valor) {
  if (!valor || valor->empty()) return std::nullopt;
  return core::Uuid::parse_lenient(sin_blancos(*valor));
}

core::Decimal _dec(const std::optional<std::string>& valor, std::string_view defecto) {
  const auto leer = [](std::string_view texto) -> std::optional<core::Decimal> {
    std::string t(texto);
    // Every comma becomes a point, so thousands separators are not understood: "1.234,50" turns
    // into "1.234.50", which is no number and gives the default, while "1,234" reads as 1.234.
    std::replace(t.begin(), t.end(), ',', '.');
    // The decimal grammar has no not-a-number or infinities: those texts are
    // refused like any other that is not a number. Blanks go as Unicode
    // blanks, so "12,50" pasted with a no-break space still reads.
    return core::Decimal::parse(core::text::strip(t));
  };
  const std::string_view texto = valor && !valor->empty() ? std::string_view(*valor) : defecto;
  if (auto d = leer(texto)) return *d;
  return leer(defecto).value_or(core::Decimal());
}

std::optional<std::int64_t> _entero(const std::optional<std::string>& valor) {
  if (!valor || valor->empty()) return std::nullopt;
  std::int64_t numero = 0;
  if (leer_entero(*valor, numero) != Entero::valido) return std::nullopt;
  return numero;
}

std::vector<domain::TipoProducto> _tipos_linea(const std::optional<domain::Taller>& taller) {
  if (!taller) return {};
  return domain::TipoProducto::objects()
      .filter({{"taller", taller->id.get()}, {"activo", true}})
      .order_by({"orden", "nombre"})
      .all();
}

std::string _linea_descripcion(const core::http::MultiDict& post) {
  // NUL characters never come from a page and no text column holds them.
  std::string texto = post.get("descripcion", "");
  // Removed before trimming, since a NUL at either end would otherwise shield the blanks behind
  // it.
  std::erase(texto, '\0');
  // Trimming first keeps leading blanks from using up part of the permitted length.
  return core::text::cut(core::text::strip(texto), LINEA_DESC_MAX);
}

std::string _linea_tipo(const core::http::MultiDict& post, const std::vector<domain::TipoProducto>& tipos,
                        const std::optional<std::string>& actual) {
  const std::string tipo = core::text::strip(post.get("tipo", ""));
  if (!tipo.empty()) {
    // The built-in types are accepted even when the workshop has its own list, so a line stored
    // with one can be posted back unchanged.
    if (domain::TipoLinea::choices().contains(tipo)) return tipo;
    for (const auto& t : tipos)
      if (t.codigo.get() == tipo) return tipo;
  }
  // An unknown posted type is dropped without an error. `actual` is not checked against `tipos`,
  // so a line keeps a type that is no longer in the list.
  if (actual && !actual->empty()) return *actual;
  return std::string(domain::TipoLinea::recambio);
}

nlohmann::json _ctx_vehiculo(const domain::Cliente& cliente, std::optional<nlohmann::json> marcas,
                             const nlohmann::json& extra) {
  nlohmann::json combustibles = nlohmann::json::array();
  for (const auto& item : domain::Combustible::choices().items())
    combustibles.push_back({{"value", item.value}, {"label", item.label}});
  nlohmann::json ctx = {{"cliente", cliente.to_json()},
                        {"combustibles", std::move(combustibles)},
                        {"marcas", marcas ? std::move(*marcas) : nlohmann::json::array()},
                        {"trodo_beta_disponible", core::settings().flag("VEL_TRODO_BETA")}};
  // Runs last, so a key of `extra` replaces the one built above with the same name; an `extra`
  // that is not an object is ignored.
  if (extra.is_object())
    for (const auto& [clave, valor] : extra.items()) ctx[clave] = valor;
  return ctx;
}

void registrar_fuente_url_cloud(FuenteUrlCloud fuente) {
  auto& estado = fuente_url_cloud();
  std::lock_guard lock(estado.mutex);
  // An empty function is stored as no source at all, which returns url_publica to its state before
  // any registration.
  estado.fuente = fuente ? std::make_shared<const FuenteUrlCloud>(std::move(fuente)) : nullptr;
}

std::optional<std::string> url_publica(const core::http::Request& request, std::string_view path) {
  if (core::settings().str("VEL_NODO", "pc") != "pc") {
    // The cloud's own host, already checked against ALLOWED_HOSTS.
    return request.scheme + "://" + core::middleware::request_host(request) + std::string(path);
  }
  // Only the pointer is copied under the lock and the source runs after it is released. A slow
  // source then blocks nobody, and one that registers another does not deadlock; in exchange,
  // several requests may call it at the same time.
  std::shared_ptr<const FuenteUrlCloud> fuente;
  {
    auto& estado = fuente_url_cloud();
    std::lock_guard lock(estado.mutex);
    fuente = estado.fuente;
  }
  std::string base = fuente ? (*fuente)() : std::string();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Checked after the slashes are removed, so a base of just "/" also counts as no linked cloud.
  if (base.empty()) return std::nullopt;
  return base + std::string(path);
}

core::Decimal dec_columna(const std::optional<std::string>& valor, const std::string& defecto, int precision,
                          int scale) {
  const core::Decimal de_defecto = _dec(defecto, "0");
  try {
    const core::Decimal d = _dec(valor, defecto).quantize(scale, core::Rounding::half_up);
    // The check comes after rounding because rounding can add a digit: for precision 5 and scale
    // 2, 999.995 becomes 1000.00, which no longer fits, and the default is returned.
    if (d.fits(precision, scale)) return d;
  } catch (const std::exception&) {
    // too large to round
  }
  // The default is rounded but not checked against the precision, so callers must pass one that
  // the column can hold.
  return de_defecto.quantize(scale, core::Rounding::half_up);
}

std::string dec_input(const core::Decimal& d, int minimo) {
  std::string s = d.normalized().to_string();
  const std::size_t punto = s.find('.');
  const int decimales = punto == std::string::npos ? 0 : static_cast<int>(s.size() - punto - 1);
  // Reached only with too few decimals, so this pads and never rounds: with `minimo` 2, 12.5
  // becomes "12,50", while 12.345 stays "12,345".
  if (decimales < minimo) s = d.quantize(minimo).to_string();
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

std::string cantidad_txt(const core::Decimal& d) {
  const core::Decimal n = d.normalized();
  if (n.scale() == 0) return pdf::num(n, 0);
  // After normalising, 1.500 has one decimal and is shown with two; 1.125 has three and keeps
  // them.
  return pdf::num(n, n.scale() > 2 ? 3 : 2);
}

std::string porcentaje_txt(const core::Decimal& d) {
  const core::Decimal n = d.normalized();
  // Two decimals at most: 21.00 is shown with none, 7.50 with one and 33.333 with two.
  return pdf::num(n, std::min(n.scale(), 2)) + " %";
}

nlohmann::json opciones(const core::orm::Choices& choices, std::string_view elegida) {
  // Starting from an array makes an empty list of choices [] in the JSON instead of null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : choices.items())
    out.push_back({{"value", item.value}, {"label", item.label}, {"selected", item.value == elegida}});
  return out;
}

nlohmann::json opciones_tipo(const std::vector<domain::TipoProducto>& tipos, std::string_view elegido) {
  nlohmann::json out = nlohmann::json::array();
  bool hallado = false;
  const auto anadir = [&](const std::string& valor, const std::string& etiqueta) {
    const bool sel = valor == elegido;
    hallado = hallado || sel;
    out.push_back({{"value", valor}, {"label", etiqueta}, {"selected", sel}});
  };
  if (tipos.empty()) {
    for (const auto& item : domain::TipoLinea::choices().items()) anadir(item.value, item.label);
  } else {
    for (const auto& t : tipos) anadir(t.codigo.get(), t.nombre.get());
  }
  // Without this extra choice the select would have nothing marked for the stored type, and saving
  // the line could change it unnoticed.
  if (!hallado && !elegido.empty()) {
    out.push_back({{"value", std::string(elegido)},
                   {"label", domain::TipoLinea::choices().label(elegido)},
                   {"selected", true}});
  }
  return out;
}

std::string etiqueta_tipo(const std::vector<domain::TipoProducto>& tipos, const std::string& tipo) {
  // The workshop's own name wins over the built-in label when both share the code.
  for (const auto& t : tipos)
    if (t.codigo.get() == tipo) return t.nombre.get();
  return domain::TipoLinea::choices().label(tipo);
}

nlohmann::json linea_documento_json(const domain::LineaDocumento& l, const std::vector<domain::TipoProducto>& tipos,
                                    bool editando) {
  // Amounts go out in up to three forms: the plain number, the `_txt` one for reading and the
  // `_input` one for editing. The last must stay readable by _dec, as the edit form posts it back;
  // prices keep at least two decimals there, the other amounts only those they need.
  return {{"id", l.id.get().str()},
          {"posicion", l.orden.get()},
          {"tipo", l.tipo.get()},
          {"tipo_label", etiqueta_tipo(tipos, l.tipo.get())},
          {"descripcion", l.descripcion.get()},
          {"cantidad", l.cantidad->to_string()},
          {"cantidad_txt", cantidad_txt(l.cantidad.get())},
          {"cantidad_input", dec_input(l.cantidad.get(), 0)},
          {"precio_unitario", l.precio_unitario->to_string()},
          {"precio_txt", pdf::eur(l.precio_unitario.get())},
          {"precio_input", dec_input(l.precio_unitario.get(), 2)},
          {"descuento_pct", l.descuento_pct->to_string()},
          {"descuento_txt", porcentaje_txt(l.descuento_pct.get())},
          {"descuento_input", dec_input(l.descuento_pct.get(), 0)},
          {"tipo_iva", l.tipo_iva->to_string()},
          {"iva_txt", porcentaje_txt(l.tipo_iva.get())},
          {"iva_input", dec_input(l.tipo_iva.get(), 0)},
          {"base_linea", l.base_linea().to_string()},
          {"base_txt", pdf::eur(l.base_linea())},
          {"total_linea", l.total_linea().to_string()},
          {"editando", editando},
          {"opciones_tipo", opciones_tipo(tipos, l.tipo.get())}};
}

}  // namespace vel::ui
