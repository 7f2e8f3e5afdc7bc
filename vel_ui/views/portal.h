#pragma once
// The customer portal: the private area where a workshop's customers follow
// their vehicles, estimates, repairs, appointments and messages. Its own
// route table (namespace "portal", mounted under /portal/ by both URL
// configurations), its own layout (vel_ui/portal/base.html, phone first)
// and templates under vel_ui/portal/.
//
//   entrar                 GET, POST  entrar/                         entrar.html (no guard)
//   salir                  POST       salir/                          redirect to entrar (no guard)
//   inicio                 GET        (empty)                         inicio.html
//   contador               GET        contador/                       fragment _contador_inicio.html
//   vehiculos              GET        vehiculos/                      vehiculos.html
//   vehiculo_detalle       GET        vehiculos/<uuid:pk>/            vehiculo_detalle.html
//   presupuestos           GET        presupuestos/                   presupuestos.html
//   presupuesto_detalle    GET        presupuestos/<uuid:pk>/         presupuesto_detalle.html
//   presupuesto_decidir    POST       presupuestos/<uuid:pk>/decidir/ redirect to presupuestos
//   reparaciones           GET        reparaciones/                   reparaciones.html
//   reparacion_detalle     GET        reparaciones/<uuid:pk>/         reparacion_detalle.html
//   citas                  GET, POST  citas/                          citas.html
//   franjas                GET        citas/franjas/                  fragment _franjas_opciones.html
//   cita_aceptar           POST       citas/<uuid:pk>/aceptar/        redirect to citas
//   cita_rechazar          POST       citas/<uuid:pk>/rechazar/       redirect to citas
//   mensajes               GET, POST  mensajes/                       mensajes.html (POST: redirect)
//   mensajes_hilo          GET        mensajes/hilo/                  fragment _mensajes_burbujas.html
//   presupuesto_pdf        GET        presupuestos/<uuid:pk>/pdf/     PDF inline "P-{numero}.pdf"
//   orden_pdf              GET        reparaciones/<uuid:pk>/pdf/     PDF inline "OR-{numero}.pdf"
//   cuenta                 GET, POST  cuenta/                         cuenta.html
//   consentimientos        GET, POST  consentimientos/                consentimientos.html
//   politica               GET        politica/                       politica.html
//
// Every page but entrar and salir passes the guard requiere_cliente, always
// on (whatever VEL_REQUIERE_LOGIN says), in this order:
//   1. nobody signed in: to entrar with "?next=" + the path;
//   2. a signed-in user whose customer profile was switched off or removed,
//      or whose customer was removed: the session is ended and the customer
//      goes to entrar; any other user without a customer's profile (staff,
//      site administrators): to "/";
//   3. a customer's profile without a customer: 403 MSG_PERFIL_SIN_CLIENTE;
//   4. a customer who has not accepted the policy version in force: to the
//      consent page (except on the consent and policy pages themselves);
//   5. the view runs inside usar_taller of the profile's workshop, and reads
//      only the profile's customer's rows: an id of another customer, of
//      the same workshop or not, answers 404.
//
// The staff route table holds the public policy page (politica_publica,
// "politica/", no sign-in), registered by rutas_portal.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vel_core/datetime.h"
#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/http/router.h"
#include "vel_core/templates/engine.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/perfil.h"
#include "vel_domain/models/taller.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Failed portal sign-ins count under this prefix (the staff sign-in's
// MAX_INTENTOS, VENTANA_THROTTLE_SEG and texts apply).
inline constexpr std::string_view PREFIJO_THROTTLE_PORTAL = "portal_intentos:";
inline constexpr std::string_view PREFIJO_ACCION_PORTAL = "portal_accion:";
inline constexpr std::string_view FECHA_POLITICA = "01/01/2025";
inline constexpr std::string_view AVISO_PORTAL = "_portal_aviso";

inline constexpr std::int64_t VENTANA_CITAS_SEG = 86'400;
inline constexpr std::int64_t VENTANA_MENSAJES_SEG = 3'600;

inline constexpr std::string_view MSG_PERFIL_SIN_CLIENTE = "Perfil de cliente sin cliente asociado.";
inline constexpr std::string_view MSG_DEBES_ACEPTAR =
    "Debes aceptar la política de privacidad para usar el área de cliente.";
inline constexpr std::string_view MSG_PREFERENCIAS_GUARDADAS = "Preferencias guardadas correctamente.";

inline constexpr std::string_view MSG_PRESUPUESTO_CERRADO = "Este presupuesto ya no se puede modificar.";
inline constexpr std::string_view MSG_PRESUPUESTO_ACEPTADO =
    "Presupuesto aceptado. El taller se pondrá en contacto contigo.";
inline constexpr std::string_view MSG_PRESUPUESTO_RECHAZADO = "Has rechazado el presupuesto.";

inline constexpr std::string_view MSG_DATOS_GUARDADOS = "Datos guardados correctamente.";
inline constexpr std::string_view MSG_PASSWORD_ACTUAL = "La contraseña actual no es correcta.";
inline constexpr std::string_view MSG_PASSWORD_CORTA = "La nueva contraseña debe tener al menos 8 caracteres.";
inline constexpr std::string_view MSG_PASSWORD_DISTINTAS = "Las dos contraseñas nuevas no coinciden.";
inline constexpr std::string_view MSG_PASSWORD_CAMBIADA = "Contraseña cambiada correctamente.";
inline constexpr std::string_view MSG_NIF_FIJO = "Para cambiarlo, contacta con el taller.";

inline constexpr std::string_view MSG_CITA_FECHA = "Indica una fecha válida.";
inline constexpr std::string_view MSG_CITA_PASADA = "La fecha no puede ser anterior a hoy.";
inline constexpr std::string_view MSG_CITA_MOTIVO = "Elige un motivo válido.";
inline constexpr std::string_view MSG_CITA_HORA = "La hora no es una franja válida del horario.";
inline constexpr std::string_view MSG_CITA_OCUPADA = "Ese horario ya no está disponible; elige otro.";
inline constexpr std::string_view MSG_CITA_LIMITE =
    "Has alcanzado el número máximo de solicitudes de cita por hoy. Llama al taller si es urgente.";
inline constexpr std::string_view MSG_CITA_ENVIADA = "Solicitud enviada, el taller la confirmará.";
inline constexpr std::string_view MSG_MENSAJES_LIMITE =
    "Has enviado demasiados mensajes seguidos. Espera un poco antes de escribir otro.";

// Customer-facing labels of estimate and repair-order states; a state not
// listed shows its own label.
std::string estado_presupuesto_cliente(std::string_view estado);
std::string estado_orden_cliente(std::string_view estado);

// The signed-in customer of a guarded portal request, read inside its
// workshop.
struct SesionPortal {
  domain::PerfilUsuario perfil;
  domain::Taller taller;
  domain::Cliente cliente;
};

// A guarded portal view.
using VistaPortal = core::http::Response (*)(const Engine& engine, core::http::Request& request, SesionPortal& s);

// Runs `vista` behind the guard (see above).
core::http::Response requiere_cliente(const Engine& engine, core::http::Request& request,
                                     const std::function<core::http::Response(SesionPortal&)>& vista);

// Whether a profile that passed its password may sign in: a customer's
// profile needs its customer live. Staff profiles always may.
bool perfil_admitido(const domain::PerfilUsuario& perfil);

// The action cap of a customer: true (refused, not counted) when the
// counter "portal_accion:{cliente}:{accion}" already holds `limite`; else
// the action is counted in a window of `ventana_seg` fixed from its first
// count, and false.
bool _throttle_superado(const core::Uuid& cliente, std::string_view accion, std::int64_t limite,
                        std::int64_t ventana_seg);

// A posted free text as stored: valid UTF-8, without NUL characters (no
// database column holds them), trimmed.
std::string _texto_posteado(std::string_view valor);

// A trimmed yyyy-mm-dd date, or none for empty or invalid text.
std::optional<core::Date> _fecha_iso_o_none(std::string_view valor);

// The one-shot notice of the customer's session: set, and taken (removed).
void poner_aviso(core::http::Request& request, std::string_view tipo, std::string_view texto);
nlohmann::json tomar_aviso(core::http::Request& request);

// Counts shared by the pages.
std::int64_t _n_mensajes_sin_leer(const domain::Cliente& cliente);
std::int64_t _n_citas_futuras(const domain::Cliente& cliente, const core::Date& hoy);
// Marks each unread workshop message of the customer read for the
// customer, one save per message, so every read mark synchronises.
int _marcar_mensajes_leidos_cliente(const domain::Cliente& cliente);
// The customer's live vehicles by plate.
std::vector<domain::Vehiculo> _vehiculos(const domain::Cliente& cliente);
// Base context of every portal page: perfil, cliente, taller, csrf_token.
nlohmann::json contexto_portal(core::http::Request& request, const SesionPortal& s);

// The views (portal_acceso.cpp, portal_paginas.cpp, portal_cuenta.cpp).
core::http::Response portal_entrar(const Engine& engine, core::http::Request& request);
core::http::Response portal_salir(const Engine& engine, core::http::Request& request);
core::http::Response portal_consentimientos(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_politica(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response politica_publica(const Engine& engine, core::http::Request& request);

core::http::Response portal_inicio(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_contador(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_vehiculos(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_vehiculo_detalle(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_presupuestos(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_presupuesto_detalle(const Engine& engine, core::http::Request& request,
                                                SesionPortal& s);
core::http::Response portal_presupuesto_decidir(const Engine& engine, core::http::Request& request,
                                                SesionPortal& s);
core::http::Response portal_reparaciones(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_reparacion_detalle(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_presupuesto_pdf(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_orden_pdf(const Engine& engine, core::http::Request& request, SesionPortal& s);

core::http::Response portal_cuenta(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_citas(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_franjas(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_cita_aceptar(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_cita_rechazar(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_mensajes(const Engine& engine, core::http::Request& request, SesionPortal& s);
core::http::Response portal_mensajes_hilo(const Engine& engine, core::http::Request& request, SesionPortal& s);

// The portal's route table (app "vel_ui"); its views render with `engine`.
core::http::Routes portal_urls(std::shared_ptr<const Engine> engine);

// The staff table's public policy page.
void rutas_portal(Pantallas& p);

}  // namespace vel::ui
