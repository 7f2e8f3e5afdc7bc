/*
 * Turns saves of five record types into short Telegram texts. conectar wraps a typed receiver in a
 * generic post-save listener. The receiver first asks guardia, then tests whether this save is
 * worth a notice, reads the related rows through the database alias of the save and hands the text
 * to notificar_tras_commit with that same alias. Standard exceptions raised after the guard are
 * logged, so they do not travel back into the code that saved the record.
 */
#include "vel_domain/senales_telegram.h"

#include <optional>
#include <string>

#include "vel_core/context.h"
#include "vel_core/log.h"
#include "vel_core/orm/signals.h"
#include "vel_core/text.h"
#include "vel_domain/models/articulo.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/proveedor.h"
#include "vel_domain/services/telegram_negocio.h"

namespace vel::domain {

namespace senales_telegram {

namespace {

using core::Decimal;

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_domain.senales_telegram"); }

// Notices on, and the writes are not applied sync changes or seed data.
bool guardia() { return services::notificaciones_activas() && !core::context::suppression(); }

// Rows read through todos(), so the texts need no current workshop.
template <class T>
std::optional<T> leer(const core::Uuid& id, std::string_view alias) {
  // No condition on deletion is added, so a deleted customer, article or supplier can still give
  // its name to a text. An empty alias leaves the choice of database to the query.
  auto q = T::todos().filter({{"pk", id}});
  if (!alias.empty()) q = q.using_(std::string(alias));
  return q.first();
}

// Has a handler of its own, so a failed read costs only the name and the notice still goes out
// with the fallback text.
std::string nombre_cliente(const orm::Ref<Cliente>& ref, std::string_view alias) {
  try {
    if (!ref.has_value()) return "Cliente desconocido";
    const auto c = leer<Cliente>(ref.id(), alias);
    if (!c) return "Cliente desconocido";
    // Stripping after the join removes the space left over when one of the two parts is empty. If
    // both are empty, the customer's id stands in for the name.
    std::string nombre = core::text::strip(c->nombre.get() + " " + c->apellidos.get());
    return nombre.empty() ? c->id.get().str() : nombre;
  } catch (const std::exception&) {
    return "Cliente desconocido";
  }
}

// A reason outside the four known ones is shown as stored.
std::string etiqueta_motivo(const std::string& motivo) {
  if (motivo == MotivoCita::itv) return "ITV";
  if (motivo == MotivoCita::revision) return "Revisión";
  if (motivo == MotivoCita::reparacion) return "Reparación";
  if (motivo == MotivoCita::otro) return "Otro";
  return motivo;
}

// Plain decimal notation without trailing fractional zeros: 2.500 -> 2.5, 3.000 -> 3.
std::string cantidad_str(const Decimal& d) { return d.normalized().to_string(); }

// Sum of the live lines' base and VAT, each rounded per line to 0.01.
Decimal total_presupuesto(const Presupuesto& p, std::string_view alias) {
  // Multiplying by 0.01 turns a percentage into a fraction without a division.
  const Decimal centesima = Decimal::from_string("0.01");
  Decimal base = Decimal::from_string("0.00");
  Decimal iva = Decimal::from_string("0.00");
  auto q = LineaDocumento::todos().filter({{"presupuesto", p.id.get()}, {"borrado_en__isnull", true}});
  if (!alias.empty()) q = q.using_(std::string(alias));
  for (const auto& l : q.all()) {
    const Decimal bruto = l.cantidad.get() * l.precio_unitario.get();
    // The discount comes off before rounding, and VAT is taken on the rounded line. For 3 units at
    // 19.99 with 10 % discount and 21 % VAT: 59.97 - 5.997 = 53.973, rounded to 53.97; VAT
    // 11.3337, rounded to 11.33; total 65.30.
    const Decimal linea = (bruto - bruto * l.descuento_pct.get() * centesima).quantize(2, core::Rounding::half_up);
    base += linea;
    iva += (linea * l.tipo_iva.get() * centesima).quantize(2, core::Rounding::half_up);
  }
  return (base + iva).quantize(2, core::Rounding::half_up);
}

// Swaps the decimal point for a comma, 65.30 to 65,30, and adds no thousands separator.
std::string con_coma(const Decimal& d) {
  std::string s = d.to_string();
  if (const auto punto = s.find('.'); punto != std::string::npos) s[punto] = ',';
  return s;
}

}  // namespace

void on_cita_post_save(const Cita& cita, bool creado, std::string_view alias) {
  if (!guardia()) return;
  try {
    // Only the insertion counts: later edits of the same request send nothing, nor do appointments
    // created in another state or from another origin.
    if (!creado || cita.estado.get() != EstadoCita::solicitada || cita.origen.get() != OrigenCita::portal) return;
    // The hour is optional. Its leading space belongs to this piece, so a request without one
    // leaves no double space in the text.
    const std::string hora = cita.hora.get() ? " " + cita.hora.get()->hm() : std::string();
    services::notificar_tras_commit("📅 Nueva solicitud de cita: " + nombre_cliente(cita.cliente, alias) + " — " +
                                        cita.fecha.get().iso() + hora + " (" + etiqueta_motivo(cita.motivo.get()) + ")",
                                    alias);
  } catch (const std::exception& e) {
    core::log::error_exc(logger(), "senales_telegram: error al preparar notificación de cita solicitada", e);
  }
}

void on_mensaje_post_save(const MensajeCliente& mensaje, bool creado, std::string_view alias) {
  if (!guardia()) return;
  try {
    if (!creado || mensaje.autor.get() != AutorMensaje::cliente) return;
    std::string extracto = core::text::cut(mensaje.texto.get(), 80);
    // Keeps the extract on one line. Replacing byte by byte does not damage UTF-8 text, because
    // the newline byte never occurs inside a multi-byte character.
    for (char& c : extracto)
      if (c == '\n') c = ' ';
    services::notificar_tras_commit("💬 Mensaje de " + nombre_cliente(mensaje.cliente, alias) + ": " + extracto, alias);
  } catch (const std::exception& e) {
    core::log::error_exc(logger(), "senales_telegram: error al preparar notificación de mensaje", e);
  }
}

void on_presupuesto_post_save(const Presupuesto& p, bool creado, std::string_view alias) {
  if (!guardia()) return;
  try {
    // An estimate is ignored when inserted, and also when it carries no portal decision time, as
    // when the state was changed by other means.
    if (creado || !p.decidido_en_portal_en.get()) return;
    const std::string& estado = p.estado.get();
    const bool aceptado = estado == EstadoPresupuesto::aceptado;
    // From here on the state is one of two, so "not accepted" can be read as rejected in the text
    // below.
    if (!aceptado && estado != EstadoPresupuesto::rechazado) return;
    services::notificar_tras_commit(std::string(aceptado ? "✅" : "❌") + " Presupuesto P-" +
                                        std::to_string(p.numero.get()) + " " + (aceptado ? "aceptado" : "rechazado") +
                                        " por " + nombre_cliente(p.cliente, alias) + " (" +
                                        con_coma(total_presupuesto(p, alias)) + " €)",
                                    alias);
  } catch (const std::exception& e) {
    core::log::error_exc(logger(), "senales_telegram: error al preparar notificación de presupuesto", e);
  }
}

void on_movimiento_stock_post_save(const MovimientoStock& m, bool creado, std::string_view alias) {
  if (!guardia()) return;
  try {
    if (!creado) return;
    const auto articulo = leer<Articulo>(m.articulo.id(), alias);
    // Thrown to reach the handler below: without the article there is no minimum to compare, so
    // the case is logged and no notice is sent.
    if (!articulo) throw std::runtime_error("el artículo del movimiento no existe");
    const Decimal minimo = articulo->stock_minimo.get();
    // A minimum of zero or less turns the notice off for that article. The comparison is strict
    // and uses the balance recorded in the movement, not the article's present stock: with a
    // minimum of 5, a balance of 5 is silent and 4.5 sends a notice.
    if (!(minimo.sign() > 0 && m.stock_resultante.get() < minimo)) return;
    services::notificar_tras_commit("📦 Stock bajo: " + articulo->referencia.get() + " " + articulo->descripcion.get() +
                                        ": " + cantidad_str(m.stock_resultante.get()) + " (mín " +
                                        cantidad_str(minimo) + ")",
                                    alias);
  } catch (const std::exception& e) {
    core::log::error_exc(logger(), "senales_telegram: error al preparar notificación de stock bajo", e);
  }
}

void on_pedido_post_save(const PedidoProveedor& pedido, bool creado, std::string_view alias) {
  if (!guardia()) return;
  try {
    if (creado || pedido.estado.get() != EstadoPedido::recibido) return;
    std::string proveedor = "proveedor desconocido";
    // A supplier that cannot be read must not cost the notice, so the error ends here and the
    // default text remains.
    try {
      if (const auto p = leer<Proveedor>(pedido.proveedor.id(), alias)) proveedor = p->str();
    } catch (const std::exception&) {
    }
    services::notificar_tras_commit(
        "🚚 Pedido PED-" + std::to_string(pedido.numero.get()) + " de " + proveedor + " recibido.", alias);
  } catch (const std::exception& e) {
    core::log::error_exc(logger(), "senales_telegram: error al preparar notificación de pedido recibido", e);
  }
}

}  // namespace senales_telegram

namespace {

// A receiver of post_save limited to records of type T.
template <class T>
void conectar(void (*receptor)(const T&, bool, std::string_view), std::string_view dispatch_id) {
  // The label restricts the listener to records of type T, and the cast recovers the concrete type
  // from the generic arguments. A record that is not a T is passed over.
  orm::signals::post_save.connect(
      [receptor](const orm::SignalArgs& args) {
        if (const auto* r = dynamic_cast<const T*>(&args.record)) receptor(*r, args.created, args.alias);
      },
      std::string(dispatch_id), T::model_meta().label);
}

}  // namespace

void conectar_senales() {
  namespace st = senales_telegram;
  conectar<Cita>(st::on_cita_post_save, st::kCitaSolicitada);
  conectar<MensajeCliente>(st::on_mensaje_post_save, st::kMensajeCliente);
  conectar<Presupuesto>(st::on_presupuesto_post_save, st::kPresupuestoDecision);
  conectar<MovimientoStock>(st::on_movimiento_stock_post_save, st::kStockBajo);
  conectar<PedidoProveedor>(st::on_pedido_post_save, st::kPedidoRecibido);
}

}  // namespace vel::domain
