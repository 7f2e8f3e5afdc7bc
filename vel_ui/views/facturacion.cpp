/*
 * Runs the invoicing screens: issuing from a repair order, rectifying, cancelling, payment,
 * listing, searching and the archived PDF. Both wizards build a DatosFactura from stored rows, let
 * the manual adapter prepare the blocks to be copied into the tax agency's site, and on
 * confirmation pass the typed number, date and reference through the adapter to the domain
 * service. The steps that can be refused run inside intentar, which turns known exceptions into a
 * message, so the wizard is shown again with the typed values. The PDF is stored before the
 * invoice and removed again unless the service succeeds.
 */
#include "vel_ui/views/facturacion.h"

#include <openssl/rand.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/db/errors.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/settings.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/serie.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_domain/services/facturacion.h"
#include "vel_verifactu/adaptadores.h"

namespace vel::ui {

namespace http = core::http;
namespace orm = core::orm;
namespace svc = domain::services;
using core::Decimal;
using core::Uuid;
using domain::Cliente;
using domain::EstadoFactura;
using domain::Factura;
using domain::LineaDocumento;
using domain::OrdenReparacion;
using domain::Serie;
using domain::TipoDocumento;
using domain::TipoFactura;
using nlohmann::json;

namespace {

constexpr std::string_view kFacturar = "vel_ui/taller/or_facturar.html";
constexpr std::string_view kRectificar = "vel_ui/taller/factura_rectificar.html";
constexpr std::string_view kLista = "vel_ui/taller/facturas_list.html";
constexpr std::string_view kTabla = "vel_ui/taller/_facturas_tabla.html";
constexpr std::string_view kDetalle = "vel_ui/taller/factura_detail.html";
constexpr std::string_view kAnular = "vel_ui/taller/factura_anular.html";
constexpr std::string_view kCobro = "vel_ui/taller/_factura_cobro.html";

// The list and the live search share buscar and differ in how many rows they take; a longer result
// is cut to the newest ones.
constexpr std::size_t kLimiteLista = 100;
constexpr std::size_t kLimiteBusqueda = 20;
// Widths of the invoice and series columns the wizards fill.
constexpr std::size_t kMaxNumero = 40;
// Checked with verificar_longitud before anything is stored, so a text that is too long gives a
// readable message instead of a database error.
constexpr std::size_t kMaxReferencia = 100;
constexpr std::size_t kMaxMotivo = 200;
constexpr std::size_t kMaxCodigoSerie = 10;

// The manual adapter: stateless, shared by every request thread.
const verifactu::adaptadores::AdaptadorAEATManual _ADAPTADOR;

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.facturacion"); }

// A number as the pages show it: decimal comma.
std::string es(std::string s) {
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

// An empty text becomes null, so a template can test `error` directly.
json o_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

std::string csrf(http::Request& request) {
  try {
    // Outside the middleware there is no token; the page is rendered with an empty one.
    return core::middleware::csrf_token(request);
  } catch (const std::logic_error&) {
    return {};  // outside the pipeline
  }
}

// A posted text, trimmed, without NUL (no text column holds one).
std::string posteado(const http::MultiDict& datos, std::string_view clave) {
  std::string texto = core::text::strip(datos.get(clave, ""));
  std::erase(texto, '\0');
  return texto;
}

// The messages of a refusal, without the field names of its summary.
std::string mensaje(const core::ValidationError& e) {
  // Messages of several fields are joined by a blank into one line. When the exception carries
  // none, its general text is used, so the wizard does not come back without an explanation.
  std::string out;
  for (const std::string& campo : e.fields())
    for (const std::string& m : e.messages(campo)) out += (out.empty() ? "" : " ") + m;
  return out.empty() ? std::string(e.what()) : out;
}

// The invoice's page, or its action `accion` ("pdf", "cobro", "anular",
// "rectificar", reversed as the URL name "factura_" + accion).
std::string url_factura(const http::Request& request, const Uuid& id, std::string_view accion = "") {
  // With "pdf" the name is factura_pdf and the path /facturas/<id>/pdf/; without an action they
  // are factura_detail and /facturas/<id>/. The names and paths have to match the routes
  // registered in rutas_facturacion.
  const std::string nombre = accion.empty() ? "factura_detail" : "factura_" + std::string(accion);
  return url_o(request, "vel_ui:" + nombre, {{"pk", id.str()}},
               "/facturas/" + id.str() + "/" + (accion.empty() ? "" : std::string(accion) + "/"));
}

std::string url_orden(const http::Request& request, const Uuid& id) {
  return url_o(request, "vel_ui:orden_detail", {{"pk", id.str()}}, "/ordenes/" + id.str() + "/");
}

// An empty setting counts the same as a missing one: both give "pc".
std::string nodo() {
  const std::string n = core::settings().str("VEL_NODO", "pc");
  return n.empty() ? std::string("pc") : n;
}

// The code the service gives this node's series of that kind.
std::string codigo_serie(const domain::Taller& taller, std::string_view tipo_documento) {
  // Node "pc" uses the workshop's PC series and any other node name its web series. The suffix
  // then separates the kinds of document within that series.
  return (nodo() == "pc" ? taller.serie_pc.get() : taller.serie_web.get()) +
         std::string(svc::sufijo_serie_por_tipo(tipo_documento));
}

// This node's series of that kind and year, or the refusal to show when the
// code would not fit the series record or the series cannot be used.
std::optional<Serie> serie_para(const domain::Taller& taller, std::string_view tipo_documento, std::int64_t anio,
                                std::string& error) {
  const std::string codigo = codigo_serie(taller, tipo_documento);
  // Tested before the service is called, so the user learns which setting to shorten. A code of
  // exactly 10 characters still passes.
  if (core::text::length(codigo) > kMaxCodigoSerie) {
    error = "La serie de facturación «" + codigo + "» supera los " + std::to_string(kMaxCodigoSerie) +
            " caracteres: acorte la serie del taller en Configuración → Facturación.";
    return std::nullopt;
  }
  // On success `error` is left untouched; on refusal it is set and the result is empty. Callers
  // therefore look at the returned series, not at the text, to tell the two apart.
  try {
    return svc::obtener_serie(taller, tipo_documento, anio);
  } catch (const core::DomainError& e) {
    error = e.message();
  } catch (const core::ValidationError& e) {
    error = mensaje(e);
  }
  return std::nullopt;
}

bool es_tipo_factura(std::string_view tipo) { return TipoFactura::choices().contains(tipo); }
// Goes by the first letter alone, so it also says yes to an unknown code starting with R;
// or_facturar combines it with es_tipo_factura for posted values.
bool es_rectificativo(std::string_view tipo) { return !tipo.empty() && tipo.front() == 'R'; }

std::vector<LineaDocumento> lineas_de_orden(const OrdenReparacion& orden) {
  // The id settles ties in `orden`, which keeps the printed order stable. That order also decides
  // the order of the VAT groups in rellenar_importes.
  return LineaDocumento::objects().filter({{"orden_reparacion", orden.id.get()}}).order_by({"orden", "id"}).all();
}

std::vector<LineaDocumento> lineas_de_factura(const Factura& factura) {
  return LineaDocumento::objects().filter({{"factura", factura.id.get()}}).order_by({"orden", "id"}).all();
}

// Lines, VAT groups (in order of first appearance) and totals, negated for
// a rectification.
void rellenar_importes(verifactu::DatosFactura& datos, const std::vector<LineaDocumento>& lineas, bool negar) {
  // `grupos` holds the running sums as decimals and runs in parallel with datos.desglose_iva,
  // which holds the texts: index i means the same rate in both. For that to work `datos` has to
  // arrive without any VAT groups.
  Decimal base_total = Decimal::from_scaled(0, 2);
  Decimal cuota_total = Decimal::from_scaled(0, 2);
  std::vector<std::pair<Decimal, Decimal>> grupos;
  for (const LineaDocumento& l : lineas) {
    // For a rectification the sign changes on quantity, base and tax; unit price, discount and
    // rate stay as they were. One unit at 100.00 and 21 % becomes quantity -1, base -100.00 and
    // tax -21.00.
    const Decimal cantidad = negar ? -l.cantidad.get() : l.cantidad.get();
    const Decimal base = negar ? -l.base_linea() : l.base_linea();
    const Decimal cuota = negar ? -l.cuota_iva_linea() : l.cuota_iva_linea();
    datos.lineas.push_back({.descripcion = l.descripcion.get(),
                            .cantidad = _fmt_cantidad(cantidad),
                            .precio_unitario = _fmt(l.precio_unitario.get()),
                            .descuento_pct = _fmt(l.descuento_pct.get()),
                            .tipo_iva = _fmt(l.tipo_iva.get()),
                            .base = _fmt(base),
                            .cuota = _fmt(cuota)});
    // Rates are compared as formatted text, so 21 and 21.00 fall into the same group.
    const std::string tipo = _fmt(l.tipo_iva.get());
    std::size_t i = 0;
    while (i < datos.desglose_iva.size() && datos.desglose_iva[i].tipo_iva != tipo) ++i;
    // The search ran to the end without a match: a new rate opens an entry in both vectors at
    // once, which keeps the indexes aligned.
    if (i == datos.desglose_iva.size()) {
      datos.desglose_iva.push_back({.tipo_iva = tipo, .base = "", .cuota = ""});
      grupos.emplace_back(Decimal::from_scaled(0, 2), Decimal::from_scaled(0, 2));
    }
    grupos[i].first += base;
    grupos[i].second += cuota;
    base_total += base;
    cuota_total += cuota;
  }
  // Formatting waits until the sums are complete. Lines of 100.00 and 50.00 at 21 % and one of
  // 20.00 at 10 % give groups 150.00/31.50 and 20.00/2.00, then totals of 170.00, 33.50 and
  // 203.50.
  for (std::size_t i = 0; i < grupos.size(); ++i) {
    datos.desglose_iva[i].base = _fmt(grupos[i].first);
    datos.desglose_iva[i].cuota = _fmt(grupos[i].second);
  }
  datos.base_total = _fmt(base_total);
  datos.cuota_total = _fmt(cuota_total);
  datos.total = _fmt(base_total + cuota_total);
}

void rellenar_emisor(verifactu::DatosFactura& datos, const orm::Ref<>& taller) {
  const domain::Taller t = domain::Taller::todos().get({{"pk", taller.id()}});
  // A legal name made only of blanks counts as missing, and the trade name takes its place.
  datos.emisor_nombre = core::text::strip(t.razon_social.get()).empty() ? t.nombre_comercial.get() : t.razon_social.get();
  datos.emisor_nif = t.nif.get();
}

json preparacion_json(const verifactu::PreparacionEmision& p) {
  json bloques = json::array();
  int i = 0;
  for (const auto& b : p.bloques) {
    json campos = json::array();
    for (const auto& c : b.campos) campos.push_back({{"etiqueta", c.etiqueta}, {"valor", c.valor}});
    // The index is raised before it is used, so the blocks are numbered from 1 as the user reads
    // them.
    bloques.push_back({{"indice", ++i}, {"titulo", b.titulo}, {"campos", std::move(campos)}});
  }
  return {{"url_sede", p.url_sede}, {"bloques", std::move(bloques)}, {"avisos", p.avisos}, {"hay_avisos", !p.avisos.empty()}};
}

// Throws instead of returning a result, so it belongs inside a callable run by intentar, which
// shows the text to the user. A text of exactly `maximo` characters is accepted.
void verificar_longitud(const std::string& texto, std::size_t maximo, std::string_view que) {
  if (core::text::length(texto) > maximo)
    throw core::DomainError(std::string(que) + " admite como máximo " + std::to_string(maximo) + " caracteres.");
}

const http::UploadedFile* pdf_subido(const http::Request& request) {
  const http::UploadedFile* f = request.files.get("pdf_externo");
  // A file field left blank in a browser form is still sent, with neither name nor content, and
  // means no PDF. If either one is present it is an upload and goes on to _validar_pdf_sede.
  if (f == nullptr || (f->filename.empty() && f->bytes.empty())) return nullptr;
  return f;
}

std::string nombre_aleatorio() {
  unsigned char bytes[16];
  // OpenSSL reports success with 1 and failure with other values. On failure the buffer must not
  // be used, so no name is produced; this exception is not among those intentar turns into a
  // message.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No se pudo obtener aleatoriedad segura");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first, so 16 bytes give 32 characters and a byte 0xAF is
  // written "af".
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// The agency's PDF stored under facturas/aeat/yyyy/mm/ with a random name
// (never the uploaded one); removed again by the caller when the invoice is
// not stored.
class PdfGuardado {
 public:
  explicit PdfGuardado(const http::UploadedFile* f) {
    // Without an upload nothing is stored and the name stays empty, which the destructor also
    // takes as nothing to remove.
    if (f == nullptr) return;
    const core::Date hoy = core::today_local();
    const std::string mes = std::to_string(hoy.month());
    // The month is padded to two digits, so March gives ".../03/" and the folders sort in calendar
    // order.
    const std::string carpeta =
        "facturas/aeat/" + std::to_string(hoy.year()) + "/" + (mes.size() == 1 ? "0" + mes : mes) + "/";
    nombre_ = core::storage::default_storage()->save(carpeta + nombre_aleatorio() + ".pdf", f->bytes,
                                                     "application/pdf", 100);
  }
  // Not copyable: two holders of one name would each try to remove the file, and a copy not told
  // to keep it would delete the PDF of a stored invoice.
  PdfGuardado(const PdfGuardado&) = delete;
  PdfGuardado& operator=(const PdfGuardado&) = delete;
  ~PdfGuardado() {
    // conservar() has to be called once the invoice exists. Leaving the scope any other way, an
    // exception included, removes the file.
    if (nombre_.empty() || conservar_) return;
    try {
      core::storage::default_storage()->remove(nombre_);
    } catch (const std::exception& e) {
      core::log::warning_exc(logger(), "No se pudo retirar el PDF '" + nombre_ + "'", e);
    }
  }
  const std::string& nombre() const { return nombre_; }
  void conservar() { conservar_ = true; }

 private:
  std::string nombre_;
  bool conservar_ = false;
};

// Runs `emitir` (which stores the invoice and returns its id) and turns any
// refusal, of the checks, the service or the record layer, into the wizard's
// error. The service writes inside a savepoint of its own, so a refusal
// leaves nothing of it behind.
template <class F>
std::optional<Uuid> intentar(std::string& error, F&& emitir) {
  try {
    // The callable has to throw to refuse, since any id it returns counts as success. Exception
    // types without a handler below pass through to the caller.
    return std::forward<F>(emitir)();
  } catch (const core::ValidationError& e) {
    error = mensaje(e);
  } catch (const core::DomainError& e) {
    error = e.message();
  } catch (const core::db::DatabaseError& e) {
    // The technical cause goes to the log only; the user gets a general text.
    core::log::warning_exc(logger(), "Factura no guardada", e);
    error = "No se pudo guardar la factura: no se ha guardado nada. Vuelva a intentarlo.";
  } catch (const core::storage::StorageError& e) {
    core::log::warning_exc(logger(), "PDF de la sede no guardado", e);
    error = "No se pudo guardar el PDF de la sede: no se ha guardado nada. Vuelva a intentarlo.";
  }
  return std::nullopt;
}

json cliente_factura_json(const http::Request& request, const Factura& f) {
  json out = nullptr;
  // Null when the customer cannot be fetched. The name and address printed on the invoice do not
  // depend on this, as they come from the invoice's own columns.
  if (auto c = f.cliente.fetch()) {
    const std::string id = c->id.get().str();
    out = {{"nombre", c->nombre_fiscal()},
           {"url", url_o(request, "vel_ui:cliente_detail", {{"pk", id}}, "/clientes/" + id + "/")}};
  }
  return out;
}

std::string color_estado(std::string_view estado) {
  return estado == EstadoFactura::ANULADA ? "#b3261e" : "#137333";
}

json factura_json(const http::Request& request, const Factura& f) {
  const Uuid& id = f.id.get();
  // One flat object for the list, the detail page, the payment block and both wizards. The issue
  // date is read directly, while the operation and payment dates are optional and become an empty
  // text when absent.
  json j = {{"id", id.str()},
            {"numero_completo", f.numero_completo.get()},
            {"str", f.str()},
            {"tipo", f.tipo.get()},
            {"tipo_label", TipoFactura::choices().label(f.tipo.get())},
            {"fecha_expedicion", f.fecha_expedicion->iso()},
            {"fecha_expedicion_txt", f.fecha_expedicion->dmy_slash()},
            {"fecha_operacion_txt", f.fecha_operacion.get() ? f.fecha_operacion.get()->dmy_slash() : ""},
            {"cliente_nombre", f.cliente_nombre.get()},
            {"cliente_nif", f.cliente_nif.get()},
            {"cliente_direccion", f.cliente_direccion.get()},
            {"base_es", _fmt_es(f.base_imponible.get())},
            {"cuota_es", _fmt_es(f.cuota_iva.get())},
            {"total_es", _fmt_es(f.total.get())},
            {"estado", f.estado.get()},
            {"estado_label", EstadoFactura::choices().label(f.estado.get())},
            {"estado_color", color_estado(f.estado.get())},
            {"anulada", f.estado.get() == EstadoFactura::ANULADA},
            {"estado_cobro", f.estado_cobro.get()},
            {"estado_cobro_label", domain::EstadoCobro::choices().label(f.estado_cobro.get())},
            {"pagada", f.estado_cobro.get() == domain::EstadoCobro::PAGADA},
            {"fecha_cobro_txt", f.fecha_cobro.get() ? f.fecha_cobro.get()->dmy_slash() : ""},
            {"medio_cobro", f.medio_cobro.get()},
            {"medio_cobro_label", f.medio_cobro.get().empty()
                                      ? std::string()
                                      : domain::MedioCobro::choices().label(f.medio_cobro.get())},
            {"referencia_externa", f.referencia_externa.get()},
            {"motivo_anulacion", f.motivo_anulacion.get()},
            {"motivo_rectificacion", f.motivo_rectificacion.get()},
            {"tiene_pdf", !f.pdf_externo.get().empty()},
            {"registrada_aeat", f.registrada_aeat()},
            {"url", url_factura(request, id)},
            {"pdf_url", url_factura(request, id, "pdf")},
            {"cobro_url", url_factura(request, id, "cobro")}};
  return j;
}

json filas_json(const http::Request& request, const std::vector<Factura>& facturas) {
  json out = json::array();
  for (const Factura& f : facturas) out.push_back(factura_json(request, f));
  return out;
}

orm::Query<Factura> buscar(const std::string& q) {
  orm::Query<Factura> consulta = Factura::objects();
  // An empty search leaves the query unfiltered, which is how the list shows recent invoices.
  if (!q.empty()) {
    orm::Q alguno;
    for (const char* campo : {"numero_completo", "cliente_nombre", "cliente_nif"}) {
      const orm::Q este(orm::Lookup(std::string(campo) + "__icontains", q));
      // The first condition is taken as it stands and the following ones are joined with OR, so a
      // text found in the number, the customer's name or the tax id is enough for a match.
      alguno = alguno.empty() ? este : (alguno | este);
    }
    consulta = consulta.filter(alguno);
  }
  return consulta.order_by({"-fecha_expedicion", "-numero", "-creado_en"});
}

std::string valor_de(const orm::Choices& choices, const std::string& valor) {
  // An unknown code turns into an empty text. For the list that means no filter, and for a payment
  // no stated means.
  return choices.contains(valor) ? valor : std::string();
}

json contexto_cobro(http::Request& request, const Factura& f) {
  // Serves factura_cobro and, as the starting point of its context, factura_detail, so the payment
  // block finds the same keys on the full page and when it is replaced on its own.
  return {{"factura", factura_json(request, f)},
          {"estados_cobro", opciones(domain::EstadoCobro::choices(), f.estado_cobro.get())},
          {"medios_cobro", opciones(domain::MedioCobro::choices(), f.medio_cobro.get())},
          {"fecha_hoy", core::today_local().iso()},
          {"csrf_token", csrf(request)}};
}

json orden_json(const http::Request& request, const OrdenReparacion& o) {
  json j = {{"id", o.id.get().str()}, {"str", o.str()}, {"url", url_orden(request, o.id.get())}};
  // The customer and vehicle keys are simply left out when the record cannot be fetched, so a
  // template must not count on them.
  if (auto c = o.cliente.fetch()) j["cliente"] = c->nombre_fiscal();
  if (auto v = o.vehiculo.fetch()) {
    j["matricula"] = v->matricula.get();
    j["vehiculo"] = core::text::strip(v->marca.get() + " " + v->modelo.get());
  }
  return j;
}

// The flag of the estimate the order was made from (the newest first).
bool empresa_del_presupuesto(const OrdenReparacion& orden) {
  // Supplies the initial state of the company-data box when the wizard is opened; on a POST the
  // form decides instead. An order without an estimate gives false.
  if (auto p = domain::Presupuesto::objects()
                   .filter({{"orden_generada", orden.id.get()}})
                   .order_by({"-fecha", "-numero"})
                   .first())
    return p->facturar_como_empresa.get();
  return false;
}

}  // namespace

// ---------------------------------------------------------------- formats

std::string _fmt(const Decimal& valor) { return valor.quantize(2, core::Rounding::half_up).to_string(); }

std::string _fmt_cantidad(const Decimal& valor) {
  std::string s = valor.to_string();
  // Zeros are removed only behind a decimal point; without this test 100 would end up as 1. So
  // 2.500 gives "2.5", 3.00 gives "3" and 10 stays "10".
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  // A negated zero quantity such as -0.00 is reduced to "-0" by the step above and must not be
  // shown with a sign.
  if (s == "-0") s = "0";
  return s;
}

// Keeps the two decimals of _fmt: 12.5 becomes "12,50", where _fmt_cantidad would drop the zero.
std::string _fmt_es(const Decimal& valor) {
  std::string s = _fmt(valor);
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

// ---------------------------------------------------------------- invoice data

verifactu::DatosFactura _construir_datos_factura(const OrdenReparacion& orden, std::string_view tipo,
                                                 const std::string& numero_propuesto, bool usar_datos_empresa) {
  verifactu::DatosFactura datos;
  rellenar_emisor(datos, orden.taller);
  // If the customer is not found the recipient fields stay empty. usar_datos_empresa selects which
  // of the customer's fiscal data are taken, so it has to agree with the flag handed to the
  // service later.
  if (auto c = Cliente::todos().filter({{"pk", orden.cliente.id()}}).first()) {
    const domain::DatosFiscales fiscal = c->datos_fiscales(usar_datos_empresa);
    datos.destinatario_nombre = fiscal.nombre;
    datos.destinatario_nif = fiscal.nif;
    datos.destinatario_direccion = fiscal.direccion;
  }
  datos.tipo = std::string(tipo);
  datos.fecha_expedicion = core::today_local().iso();
  datos.numero_propuesto = numero_propuesto;
  rellenar_importes(datos, lineas_de_orden(orden), false);
  return datos;
}

verifactu::DatosFactura _construir_datos_rectificativa(const Factura& factura, std::string_view tipo,
                                                       const std::string& numero_propuesto) {
  verifactu::DatosFactura datos;
  rellenar_emisor(datos, factura.taller);
  // The recipient is copied from the invoice being rectified and not from the customer's current
  // record, so a later change of address or name does not reach the rectification.
  datos.destinatario_nombre = factura.cliente_nombre.get();
  datos.destinatario_nif = factura.cliente_nif.get();
  datos.destinatario_direccion = factura.cliente_direccion.get();
  datos.tipo = std::string(tipo);
  datos.fecha_expedicion = core::today_local().iso();
  datos.numero_propuesto = numero_propuesto;
  // Uses the original invoice's lines with the sign reversed, so that the prepared amounts cancel
  // the original ones.
  rellenar_importes(datos, lineas_de_factura(factura), true);
  return datos;
}

void _validar_pdf_sede(const http::UploadedFile* pdf_file) {
  // The PDF is optional in both wizards, so no file is a valid case.
  if (pdf_file == nullptr) return;
  const std::string& nombre = pdf_file->filename;
  // The length is tested first because size() - 4 is unsigned and would wrap around for a shorter
  // name. The comparison ignores case: "factura.PDF" passes.
  if (nombre.size() < 4 || core::text::lower(nombre.substr(nombre.size() - 4)) != ".pdf")
    throw core::ValidationError("pdf_externo", std::string(MSG_PDF_NO_PDF));
  if (pdf_file->size() > PDF_SEDE_MAX_BYTES) throw core::ValidationError("pdf_externo", std::string(MSG_PDF_GRANDE));
}

// ---------------------------------------------------------------- issue wizard

http::Response or_facturar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    OrdenReparacion orden = obtener_o_404<OrdenReparacion>(param_uuid(request));
    const Uuid pk = orden.id.get();
    const std::string estado = orden.estado.get();
    // An order already invoiced or cancelled, or one without lines, has nothing to issue. GET and
    // POST alike go back to the order's page before any series is looked up.
    if (estado == domain::EstadoOR::facturada || estado == domain::EstadoOR::anulada ||
        lineas_de_orden(orden).empty())
      return http::Response::redirect(url_orden(request, pk));

    const bool post = request.method == "POST";
    const std::int64_t anio = core::today_local().year();
    const std::optional<Cliente> cliente = orden.cliente.fetch();
    const bool tiene_nif = cliente && !core::text::strip(cliente->nif.get()).empty();
    // Without a tax id the wizard starts with the simplified type F2, otherwise with the full
    // invoice F1.
    const std::string inicial(tiene_nif ? TipoFactura::F1 : TipoFactura::F2);
    std::string tipo = inicial;
    std::string error;
    bool bloqueada = false;
    if (post) {
      const std::string pedido = posteado(request.form, "tipo");
      // A rectifying type is a valid code but cannot be issued from an order: the wizard is
      // blocked and keeps the initial type. A code that is no invoice type at all is ignored.
      if (es_rectificativo(pedido) && es_tipo_factura(pedido)) {
        error = std::string(MSG_TIPO_RECTIFICATIVO_EN_OR);
        bloqueada = true;
      } else if (es_tipo_factura(pedido)) {
        tipo = pedido;
      }
    }
    const bool simplificadas = taller.permitir_simplificadas.get();
    // Blocks in two cases when the workshop does not allow simplified invoices: F2 was chosen, or
    // the customer has no tax id, even if F1 was posted. The type is then set to F1, so the series
    // and data prepared below are those of a full invoice.
    const bool f2_bloqueada = !simplificadas && (tipo == TipoFactura::F2 || !tiene_nif);
    if (f2_bloqueada) {
      tipo = std::string(TipoFactura::F1);
      error = std::string(MSG_SIMPLIFICADAS_NO_PERMITIDAS);
      bloqueada = true;
    }

    std::string error_serie;
    // Depends on the final type, so it has to come after the checks above. A refusal here replaces
    // any earlier message, because `error` has room for one text.
    const std::optional<Serie> serie = serie_para(
        taller, tipo == TipoFactura::F2 ? TipoDocumento::SIMPLIFICADA : TipoDocumento::FACTURA, anio, error_serie);
    if (!serie) {
      error = error_serie;
      bloqueada = true;
    }
    // Without a series there is no number to propose; the page is still rendered, blocked and with
    // the reason.
    const std::string numero_propuesto = serie ? svc::proponer_numeracion(*serie).second : std::string();

    const bool tiene_datos_empresa = cliente && cliente->tiene_datos_facturacion_empresa();
    // Browsers send a checkbox only when it is ticked, so on a POST a missing value means no.
    // Without company data on file the answer is no, whatever was posted.
    const bool usar_datos_empresa =
        tiene_datos_empresa && (post ? request.form.get("usar_datos_empresa", "") == "on" : empresa_del_presupuesto(orden));
    const verifactu::DatosFactura datos = _construir_datos_factura(orden, tipo, numero_propuesto, usar_datos_empresa);
    // Prepared for GET and POST alike, since the page needs the blocks whenever it is shown. The
    // same `datos` is later what the adapter confirms.
    const verifactu::PreparacionEmision preparacion = _ADAPTADOR.preparar_emision(datos);

    // Typed values kept when the wizard is shown again.
    std::string numero = numero_propuesto;
    std::string fecha = core::today_local().iso();
    std::string referencia;
    // The action "preparar" only rebuilds the page for another type or recipient. In that case,
    // and when blocked, the fields show the proposed number and today's date rather than posted
    // ones.
    if (post && !bloqueada && request.form.get("accion", "") != "preparar") {
      numero = posteado(request.form, "numero_completo");
      fecha = posteado(request.form, "fecha_expedicion");
      referencia = posteado(request.form, "referencia_externa");
      // The order of the steps matters: what can be refused without side effects comes first, then
      // the PDF is stored, then the invoice. A refused number or date therefore never leaves a
      // file to clean up.
      const std::optional<Uuid> nueva = intentar(error, [&]() -> Uuid {
        const http::UploadedFile* pdf = pdf_subido(request);
        _validar_pdf_sede(pdf);
        const verifactu::ConfirmacionExterna c =
            _ADAPTADOR.confirmar_emision(datos, {.numero_completo = numero, .fecha_expedicion = fecha, .referencia = referencia});
        // From here on the values returned by the adapter are used, not the typed ones; those are
        // kept just for showing the form again.
        const std::optional<core::Date> dia = verifactu::adaptadores::parse_fecha_iso(c.fecha_expedicion);
        if (!dia) throw core::DomainError("La fecha de expedición no es válida.");
        verificar_longitud(c.numero_completo, kMaxNumero, "El número de factura");
        verificar_longitud(c.referencia, kMaxReferencia, "La referencia de la sede");
        PdfGuardado guardado(pdf);
        const Factura f = svc::emitir_factura_desde_or(orden, tipo, *dia, *serie,
                                                       {.numero_completo = c.numero_completo,
                                                        .referencia_externa = c.referencia,
                                                        .pdf_externo = guardado.nombre(),
                                                        .usar_datos_empresa = usar_datos_empresa});
        // Only after the service has returned. If it throws, `guardado` removes the file while the
        // exception is on its way to intentar.
        guardado.conservar();
        return f.id.get();
      });
      // The redirect makes the browser load the new invoice with a GET, so reloading that page
      // does not post the form a second time.
      if (nueva) return http::Response::redirect(url_factura(request, *nueva));
    }

    json tipos = json::array();
    for (const auto& item : TipoFactura::choices().items()) {
      // Offers what the POST branch would accept: no rectifying types, and F2 only if the workshop
      // allows simplified invoices.
      if (es_rectificativo(item.value) || (!simplificadas && item.value == TipoFactura::F2)) continue;
      tipos.push_back({{"value", item.value}, {"label", item.label}, {"selected", item.value == tipo}});
    }
    json contexto = {{"titulo", "Facturar " + orden.str()},
                     {"orden", orden_json(request, orden)},
                     {"preparacion", preparacion_json(preparacion)},
                     {"numero_propuesto", numero_propuesto},
                     {"tipo", tipo},
                     {"tipo_label", TipoFactura::choices().label(tipo)},
                     {"tipos_factura", std::move(tipos)},
                     {"fecha_hoy", core::today_local().iso()},
                     {"error", o_null(error)},
                     {"bloqueada", bloqueada},
                     {"f2_bloqueada", f2_bloqueada},
                     {"tiene_datos_empresa", tiene_datos_empresa},
                     {"usar_datos_empresa", usar_datos_empresa},
                     {"numero_completo", numero},
                     {"fecha_expedicion", fecha},
                     {"referencia_externa", referencia},
                     {"accion_url", url_o(request, "vel_ui:or_facturar", {{"pk", pk.str()}},
                                          "/ordenes/" + pk.str() + "/facturar/")},
                     {"csrf_token", csrf(request)}};
    return render_page(engine, request, kFacturar, std::move(contexto));
  });
}

// ---------------------------------------------------------------- rectifying wizard

http::Response factura_rectificar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    Factura factura = obtener_o_404<Factura>(param_uuid(request));
    const Uuid pk = factura.id.get();
    const bool post = request.method == "POST";
    // Open to rectification means issued and not yet referred to by another invoice.
    const bool viva = factura.estado.get() == EstadoFactura::EMITIDA &&
                      !Factura::objects().filter({{"factura_rectificada", pk}}).exists();
    // Only a GET is sent away here. A POST goes on, so a form that was opened while the invoice
    // could still be rectified is answered on the wizard's page when it is refused.
    if (!post && !viva) return http::Response::redirect(url_factura(request, pk));

    const std::string tipo_destino = svc::_tipo_rectificativa_para(factura);
    std::string error;
    const std::optional<Serie> serie =
        serie_para(taller, TipoDocumento::RECTIFICATIVA, core::today_local().year(), error);
    const std::string numero_propuesto = serie ? svc::proponer_numeracion(*serie).second : std::string();
    const verifactu::DatosFactura datos = _construir_datos_rectificativa(factura, tipo_destino, numero_propuesto);
    const verifactu::PreparacionEmision preparacion = _ADAPTADOR.preparar_emision(datos);

    // Defaults for the first display; a POST overwrites them with what was typed, before any
    // check, so a refusal shows the form as the user left it.
    std::string motivo;
    std::string modo(domain::TipoRectificativa::SUSTITUCION);
    std::string numero = numero_propuesto;
    std::string fecha = core::today_local().iso();
    std::string referencia;
    if (post && serie) {
      motivo = posteado(request.form, "motivo");
      modo = posteado(request.form, "tipo_rectificativa");
      numero = posteado(request.form, "numero_completo");
      fecha = posteado(request.form, "fecha_expedicion");
      referencia = posteado(request.form, "referencia_externa");
      const std::optional<Uuid> nueva = intentar(error, [&]() -> Uuid {
        const http::UploadedFile* pdf = pdf_subido(request);
        _validar_pdf_sede(pdf);
        const verifactu::ConfirmacionExterna c =
            _ADAPTADOR.confirmar_emision(datos, {.numero_completo = numero, .fecha_expedicion = fecha, .referencia = referencia});
        const std::optional<core::Date> dia = verifactu::adaptadores::parse_fecha_iso(c.fecha_expedicion);
        if (!dia) throw core::DomainError("La fecha de expedición no es válida.");
        verificar_longitud(c.numero_completo, kMaxNumero, "El número de factura");
        verificar_longitud(c.referencia, kMaxReferencia, "La referencia de la sede");
        verificar_longitud(motivo, kMaxMotivo, "El motivo");
        // The service numbers in the rectifying series of the date's year.
        if (factura.estado.get() == EstadoFactura::EMITIDA) {
          std::string sin_serie;
          const std::optional<Serie> del_anio = serie_para(taller, TipoDocumento::RECTIFICATIVA, dia->year(), sin_serie);
          if (!del_anio) throw core::DomainError(sin_serie);
        }
        PdfGuardado guardado(pdf);
        const Factura r = svc::crear_rectificativa(factura, motivo,
                                                   {.tipo_rectificativa = modo,
                                                    .referencia_externa = c.referencia,
                                                    .fecha_expedicion = *dia,
                                                    .numero_completo = c.numero_completo,
                                                    .pdf_externo = guardado.nombre()});
        guardado.conservar();
        return r.id.get();
      });
      if (nueva) return http::Response::redirect(url_factura(request, *nueva));
    }

    json contexto = {{"titulo", "Rectificar " + factura.str()},
                     {"factura", factura_json(request, factura)},
                     {"preparacion", preparacion_json(preparacion)},
                     {"numero_propuesto", numero_propuesto},
                     {"tipo_destino", tipo_destino},
                     {"tipo_destino_label", TipoFactura::choices().label(tipo_destino)},
                     {"tipos_rectificativa", opciones(domain::TipoRectificativa::choices(), modo)},
                     {"tipo_rectificativa", modo},
                     {"motivo", motivo},
                     {"fecha_hoy", core::today_local().iso()},
                     {"error", o_null(error)},
                     {"bloqueada", !serie.has_value()},
                     {"numero_completo", numero},
                     {"fecha_expedicion", fecha},
                     {"referencia_externa", referencia},
                     {"accion_url", url_factura(request, pk, "rectificar")},
                     {"csrf_token", csrf(request)}};
    return render_page(engine, request, kRectificar, std::move(contexto));
  });
}

// ---------------------------------------------------------------- list and search

http::Response facturas_list(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    const std::string q = core::text::strip(request.query.get("q", ""));
    // Filters arriving in the address are checked against the known codes. An unknown one is
    // dropped and also does not count in `filtrado`.
    const std::string estado = valor_de(EstadoFactura::choices(), request.query.get("estado", ""));
    const std::string cobro = valor_de(domain::EstadoCobro::choices(), request.query.get("cobro", ""));
    std::vector<Factura> facturas;
    // Without a workshop no query is run and the page is shown with an empty list.
    if (taller) {
      orm::Query<Factura> consulta = buscar(q);
      if (!estado.empty()) consulta = consulta.filter({{"estado", estado}});
      if (!cobro.empty()) consulta = consulta.filter({{"estado_cobro", cobro}});
      facturas = consulta.slice(0, kLimiteLista).all();
    }
    // Lets the page tell "no invoices yet" apart from "none match the filter".
    const bool filtrado = !q.empty() || !estado.empty() || !cobro.empty();
    json contexto = {{"titulo", "Facturas"},
                     {"facturas", filas_json(request, facturas)},
                     {"hay_facturas", !facturas.empty()},
                     {"filtrado", filtrado},
                     {"q", q},
                     {"estado", estado},
                     {"cobro", cobro},
                     {"estados", opciones(EstadoFactura::choices(), estado)},
                     {"estados_cobro", opciones(domain::EstadoCobro::choices(), cobro)},
                     {"lista_url", url_o(request, "vel_ui:facturas_list", "/facturas/")},
                     {"buscar_url", url_o(request, "vel_ui:facturas_buscar", "/facturas/buscar/")}};
    return render_page(engine, request, kLista, std::move(contexto));
  });
}

http::Response facturas_buscar(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    const std::string q = core::text::strip(request.query.get("q", ""));
    std::vector<Factura> facturas;
    if (taller) {
      // One character would match far too much, so the answer is an empty fragment and not a table
      // without rows. This is decided before the database is asked.
      if (core::text::length(q) < 2) return http::Response::html("");
      facturas = buscar(q).slice(0, kLimiteBusqueda).all();
    }
    json contexto = {{"facturas", filas_json(request, facturas)},
                     {"hay_facturas", !facturas.empty()},
                     {"filtrado", true},
                     {"q", q}};
    return render_fragmento(engine, request, kTabla, std::move(contexto));
  });
}

// ---------------------------------------------------------------- invoice page

http::Response factura_detail(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const Factura factura = obtener_o_404<Factura>(param_uuid(request));
    // A reference into `factura`, which lives until the end of the lambda. The views that hand the
    // invoice to a service take a copy of the id instead.
    const Uuid& pk = factura.id.get();
    json lineas = json::array();
    for (const LineaDocumento& l : lineas_de_factura(factura)) {
      // Quantity, discount and rate lose their trailing zeros, so 21.00 is shown as "21", while
      // amounts keep two decimals.
      lineas.push_back({{"descripcion", l.descripcion.get()},
                        {"cantidad", es(_fmt_cantidad(l.cantidad.get()))},
                        {"precio_es", _fmt_es(l.precio_unitario.get())},
                        {"descuento", es(_fmt_cantidad(l.descuento_pct.get()))},
                        {"tiene_descuento", !l.descuento_pct->is_zero()},
                        {"tipo_iva", es(_fmt_cantidad(l.tipo_iva.get()))},
                        {"base_es", _fmt_es(l.base_linea())},
                        {"cuota_es", _fmt_es(l.cuota_iva_linea())}});
    }
    json rectificativa = nullptr;
    // If several invoices refer to this one, the oldest is shown.
    if (auto r = Factura::objects().filter({{"factura_rectificada", pk}}).order_by({"creado_en", "id"}).first())
      rectificativa = factura_json(request, *r);
    json rectificada = nullptr;
    // The link may be empty, and the invoice it names may not be found; both leave the value null.
    if (auto id = factura.factura_rectificada.get())
      if (auto r = Factura::objects().filter({{"pk", *id}}).first()) rectificada = factura_json(request, *r);
    json orden = nullptr;
    if (auto id = factura.orden_reparacion.get())
      if (auto o = OrdenReparacion::todos().filter({{"pk", *id}, {"taller", factura.taller.id()}}).first())
        orden = orden_json(request, *o);
    json vehiculo = nullptr;
    if (auto v = factura.vehiculo.fetch())
      vehiculo = {{"matricula", v->matricula.get()},
                  {"descripcion", core::text::strip(v->marca.get() + " " + v->modelo.get())}};
    json serie = nullptr;
    if (auto s = factura.serie.fetch()) serie = {{"str", s->str()}, {"tipo_label", TipoDocumento::choices().label(s->tipo_documento.get())}};

    // Has to be worked out before `rectificativa` is moved into the context below, as the test
    // reads it.
    const bool puede_rectificar = factura.estado.get() == EstadoFactura::EMITIDA && rectificativa.is_null();
    // Starts from the payment block's context and adds the rest of the page to it; a new key must
    // not reuse one of the names set there.
    json contexto = contexto_cobro(request, factura);
    contexto["titulo"] = "Factura " + factura.str();
    contexto["lineas"] = std::move(lineas);
    contexto["rectificativa_viva"] = std::move(rectificativa);
    contexto["factura_rectificada"] = std::move(rectificada);
    contexto["orden"] = std::move(orden);
    contexto["vehiculo"] = std::move(vehiculo);
    contexto["cliente"] = cliente_factura_json(request, factura);
    contexto["serie"] = std::move(serie);
    contexto["puede_rectificar"] = puede_rectificar;
    contexto["rectificar_url"] = url_factura(request, pk, "rectificar");
    contexto["anular_url"] = url_factura(request, pk, "anular");
    contexto["lista_url"] = url_o(request, "vel_ui:facturas_list", "/facturas/");
    return render_page(engine, request, kDetalle, std::move(contexto));
  });
}

// ---------------------------------------------------------------- pure cancellation

http::Response factura_anular(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    Factura factura = obtener_o_404<Factura>(param_uuid(request));
    const Uuid pk = factura.id.get();
    std::string motivo;
    std::string referencia;
    std::string error;
    if (request.method == "POST") {
      motivo = posteado(request.form, "motivo");
      referencia = posteado(request.form, "referencia_externa");
      const std::optional<Uuid> hecha = intentar(error, [&]() -> Uuid {
        // The limit is applied to the reason and the reference joined together, although the
        // service receives them separately. The joining text takes 14 characters, so with a
        // reference of 20 the reason may have 166.
        std::string guardado = motivo;
        if (!referencia.empty()) guardado += " — Ref. sede: " + referencia;
        verificar_longitud(guardado, kMaxMotivo, "El motivo (con la referencia de la sede)");
        svc::anular_factura(factura, motivo, referencia);
        // intentar needs an id to signal success; no new record is created, so it is the cancelled
        // invoice's own.
        return pk;
      });
      if (hecha) return http::Response::redirect(url_factura(request, pk));
    }
    // Shown on a GET and after a refusal; in the second case the reason and reference are the ones
    // just typed.
    json contexto = {{"titulo", "Anular " + factura.str()},
                     {"factura", factura_json(request, factura)},
                     {"motivo", motivo},
                     {"referencia_externa", referencia},
                     {"error", o_null(error)},
                     {"accion_url", url_factura(request, pk, "anular")},
                     {"csrf_token", csrf(request)}};
    return render_page(engine, request, kAnular, std::move(contexto));
  });
}

// ---------------------------------------------------------------- payment

http::Response factura_cobro(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    Factura factura = obtener_o_404<Factura>(param_uuid(request));
    if (request.method == "POST") {
      const std::string accion = posteado(request.form, "accion");
      bool cambia = false;
      if (accion == "marcar_pagada") {
        // A missing or unreadable date does not stop the payment from being recorded: today is
        // used instead. An unknown means of payment is stored as empty.
        const std::optional<core::Date> fecha = core::Date::parse_iso(posteado(request.form, "fecha_cobro"));
        factura.estado_cobro = std::string(domain::EstadoCobro::PAGADA);
        factura.fecha_cobro = fecha ? *fecha : core::today_local();
        factura.medio_cobro = valor_de(domain::MedioCobro::choices(), posteado(request.form, "medio_cobro"));
        cambia = true;
      } else if (accion == "marcar_pendiente") {
        // Going back to pending also clears the date and the means, so no trace of the earlier
        // payment stays on an unpaid invoice.
        factura.estado_cobro = std::string(domain::EstadoCobro::PENDIENTE);
        factura.fecha_cobro = std::nullopt;
        factura.medio_cobro = std::string();
        cambia = true;
      }
      // A GET or an unknown action saves nothing. The update is limited to the payment columns
      // plus version and timestamp, so the fiscal data of the invoice are not rewritten.
      if (cambia)
        factura.save({.update_fields = {"estado_cobro", "fecha_cobro", "medio_cobro", "version_fila", "actualizado_en"}});
    }
    // Rendered from the object in memory, which already holds the new values.
    return render_fragmento(engine, request, kCobro, contexto_cobro(request, factura));
  });
}

// ---------------------------------------------------------------- archived PDF

http::Response factura_pdf(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const Factura factura = obtener_o_404<Factura>(param_uuid(request));
    const std::string& fichero = factura.pdf_externo.get();
    std::string bytes;
    if (!fichero.empty()) {
      // A missing file and an unacceptable name are logged and then treated like an invoice
      // without a PDF. Other storage errors are not caught here.
      try {
        bytes = core::storage::default_storage()->open(fichero);
      } catch (const core::storage::FileNotFound& e) {
        core::log::warning_exc(logger(), "Falta el PDF archivado de la factura " + factura.id->str(), e);
      } catch (const core::storage::SuspiciousFileOperation& e) {
        core::log::warning_exc(logger(), "Nombre de PDF no válido en la factura " + factura.id->str(), e);
      }
    }
    // One answer for every case without content: no archived name, a file that could not be
    // opened, or an empty file.
    if (bytes.empty()) return http::Response::text(std::string(MSG_SIN_PDF), 404);
    // The number names the download; a slash or a control character cannot
    // be part of a file name, and the rest goes through the RFC 6266 form.
    std::string nombre;
    for (const char c : factura.str()) {
      // Compared as unsigned, because bytes of accented UTF-8 letters can be negative as plain
      // char and would then be dropped as control characters.
      const auto b = static_cast<unsigned char>(c);
      if (c == '/' || c == '\\') {
        // Replaced rather than dropped, so the parts of the number stay apart: "A/12" becomes
        // "A-12.pdf".
        nombre += '-';
      } else if (b >= 0x20 && b != 0x7F) {
        nombre += c;
      }
    }
    // Sent inline, so the browser may display the PDF itself; the name is used when it is saved.
    return http::Response::file(std::move(bytes), "application/pdf", nombre + ".pdf", http::Disposition::inline_);
  });
}

// ---------------------------------------------------------------- routes

void rutas_facturacion(Pantallas& p) {
  // These names and patterns are the other half of url_factura, url_orden and the url_o calls,
  // which spell the same paths out. The views that change data accept POST, and their GET shows
  // the form or block.
  p.add("ordenes/<uuid:pk>/facturar/", "or_facturar", GESTION, {"GET", "POST"}, or_facturar);
  p.add("facturas/", "facturas_list", GESTION, {"GET"}, facturas_list);
  p.add("facturas/buscar/", "facturas_buscar", GESTION, {"GET"}, facturas_buscar);
  p.add("facturas/<uuid:pk>/", "factura_detail", GESTION, {"GET"}, factura_detail);
  p.add("facturas/<uuid:pk>/rectificar/", "factura_rectificar", GESTION, {"GET", "POST"}, factura_rectificar);
  p.add("facturas/<uuid:pk>/anular/", "factura_anular", GESTION, {"GET", "POST"}, factura_anular);
  // A GET answers the block unchanged.
  p.add("facturas/<uuid:pk>/cobro/", "factura_cobro", GESTION, {"GET", "POST"}, factura_cobro);
  p.add("facturas/<uuid:pk>/pdf/", "factura_pdf", GESTION, {"GET"}, factura_pdf);
}

}  // namespace vel::ui
