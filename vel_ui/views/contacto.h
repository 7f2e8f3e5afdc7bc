#pragma once
// The customer contact screens: the notification bubble of the top bar, the
// portal inbox ("Bandeja"), the message thread of the customer card with its
// reply form, and the prepared WhatsApp texts of the estimate and
// repair-order pages.
//
//   globulo_portal          GET   globulo-portal/                    fragment _globulo_portal.html, or ''
//   bandeja_portal          GET   bandeja/                           page bandeja_portal.html
//   cliente_mensajes        GET   clientes/<uuid:pk>/mensajes/       fragment _mensajes_section.html
//   cliente_mensajes_hilo   GET   clientes/<uuid:pk>/mensajes/hilo/  fragment _mensajes_hilo.html
//   cliente_mensaje_nuevo   POST  clientes/<uuid:pk>/mensajes/nuevo/ fragment _mensajes_section.html
//
// The bubble has no role guard (every page shell asks for it, the sign-in
// page too) and checks the session itself: a signed-in customer, nobody
// signed in where login is required, or no workshop get an empty body. The
// fragment asks again every 15 seconds while the browser tab is visible and,
// asked with indicador=1 (the page shell does so when its context sets
// con_indicador_bandeja, as the dashboard does), also replaces the element
// "n-bandeja" (the home page's inbox counter) out of band with the same
// number.
//
// Reading a customer's thread marks the customer's messages read by the
// workshop, each message saved on its own so its row version rises and the
// read receipt synchronises. The page script js/mensajes.js asks for the
// bubbles every 8 seconds, and only while the Mensajes tab is the active one
// and the window is visible, so messages nobody looks at stay unread.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/taller.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// The longest reply a staff member may send, in characters; a longer one is
// refused with MSG_MENSAJE_LARGO and stays in the box to be shortened.
inline constexpr std::size_t MENSAJE_MAX = 5000;
inline constexpr std::string_view MSG_MENSAJE_VACIO = "El texto del mensaje no puede estar vacío.";
inline constexpr std::string_view MSG_MENSAJE_LARGO = "El mensaje es demasiado largo (máximo 5000 caracteres).";

// The workshop's pending portal items: its appointments in state
// "solicitada" plus its live messages not yet read by the workshop. The
// caller has made it the current workshop.
std::int64_t _n_globulo_portal();

// Marks every live message of the customer that the workshop has not read
// as read, one save per message (leido_taller, actualizado_en,
// version_fila); read messages are not touched. Returns how many changed.
// The caller has made the customer's workshop the current one.
int _marcar_mensajes_leidos_taller(const domain::Cliente& cliente);

// ------------------------------------------------------------- WhatsApp

// The prepared chats with the customer, each WhatsApp's address for the
// customer's phone with the text, or none without a phone that normalises.
// With a public address the text links the portal's page ("/portal/
// presupuestos/", "/portal/reparaciones/"); without one that sentence is
// left out. The car-ready text exists only for a finished order.
std::optional<std::string> wa_presupuesto_url(const domain::Presupuesto& presupuesto, const domain::Cliente& cliente,
                                              const domain::Vehiculo& vehiculo,
                                              const std::optional<domain::Taller>& taller,
                                              const core::http::Request& request);
std::optional<std::string> wa_orden_url(const domain::OrdenReparacion& orden, const domain::Cliente& cliente,
                                        const domain::Vehiculo& vehiculo, const std::optional<domain::Taller>& taller,
                                        const core::http::Request& request);
std::optional<std::string> wa_coche_listo_url(const domain::OrdenReparacion& orden, const domain::Cliente& cliente,
                                              const domain::Vehiculo& vehiculo,
                                              const std::optional<domain::Taller>& taller);

// The same as context keys (null for none): wa_presupuesto_url; and
// wa_orden_url with wa_coche_listo_url.
nlohmann::json _wa_ctx_presupuesto(const domain::Presupuesto& presupuesto, const domain::Cliente& cliente,
                                   const domain::Vehiculo& vehiculo, const std::optional<domain::Taller>& taller,
                                   const core::http::Request& request);
nlohmann::json _wa_ctx_orden(const domain::OrdenReparacion& orden, const domain::Cliente& cliente,
                             const domain::Vehiculo& vehiculo, const std::optional<domain::Taller>& taller,
                             const core::http::Request& request);

// ------------------------------------------------------------- views

core::http::Response globulo_portal(const Engine& engine, core::http::Request& request);
core::http::Response bandeja_portal(const Engine& engine, core::http::Request& request);
core::http::Response cliente_mensajes(const Engine& engine, core::http::Request& request);
core::http::Response cliente_mensajes_hilo(const Engine& engine, core::http::Request& request);
core::http::Response cliente_mensaje_nuevo(const Engine& engine, core::http::Request& request);

void rutas_contacto(Pantallas& p);

}  // namespace vel::ui
