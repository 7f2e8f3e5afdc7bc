#pragma once
// The owner's Telegram notices, as post-save receivers of five records: an
// appointment asked for from the portal, a customer's message, an estimate
// accepted or rejected in the portal, a stock movement that leaves an article
// below its minimum, and a purchase order saved as received. Each receiver
// does nothing while notices are off or while the writes are applied
// synchronisation changes or seed data; a failure while preparing a text is
// logged and never reaches the save.
#include <string_view>

#include "vel_domain/models/cita.h"
#include "vel_domain/models/mensaje.h"
#include "vel_domain/models/movimiento_stock.h"
#include "vel_domain/models/pedido_proveedor.h"
#include "vel_domain/models/presupuesto.h"

namespace vel::domain {

// Connects the five receivers to the post-save signal, each under its fixed
// dispatch id (connecting again adds nothing). Called once at start.
void conectar_senales();

namespace senales_telegram {

// Dispatch ids.
inline constexpr std::string_view kCitaSolicitada = "telegram_negocio__cita_solicitada";
inline constexpr std::string_view kMensajeCliente = "telegram_negocio__mensaje_cliente";
inline constexpr std::string_view kPresupuestoDecision = "telegram_negocio__presupuesto_decision";
inline constexpr std::string_view kStockBajo = "telegram_negocio__stock_bajo";
inline constexpr std::string_view kPedidoRecibido = "telegram_negocio__pedido_recibido";

// The receivers: the saved record, whether the save inserted it, and the
// database alias of the save (its transaction carries the notice).
void on_cita_post_save(const Cita& cita, bool creado, std::string_view alias);
void on_mensaje_post_save(const MensajeCliente& mensaje, bool creado, std::string_view alias);
void on_presupuesto_post_save(const Presupuesto& presupuesto, bool creado, std::string_view alias);
void on_movimiento_stock_post_save(const MovimientoStock& movimiento, bool creado, std::string_view alias);
void on_pedido_post_save(const PedidoProveedor& pedido, bool creado, std::string_view alias);

}  // namespace senales_telegram

}  // namespace vel::domain
