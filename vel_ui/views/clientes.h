#pragma once
// The customer screens: the list with its live search (also the customer
// picker of a new vehicle), the create and edit form whose consent trace
// fills itself, the operational deactivation, the customer card, and the
// card's portal-access block, from which staff create the customer's portal
// login, give it a new password, switch it on or off and open WhatsApp.
//
//   clientes_list            GET       clientes/                           page clientes_list.html
//   clientes_buscar          GET       clientes/buscar/                    fragment _clientes_tabla.html
//   cliente_nuevo            GET POST  clientes/nuevo/                     cliente_form.html, or → card
//   cliente_editar           GET POST  clientes/<uuid:pk>/editar/          cliente_form.html, or → card
//   cliente_activo_toggle    POST      clientes/<uuid:pk>/activo/          → card
//   cliente_detail           GET       clientes/<uuid:pk>/                 page cliente_detail.html
//   cliente_acceso_generar   POST      clientes/<uuid:pk>/acceso/generar/  fragment _acceso_portal.html
//   cliente_acceso_password  POST      clientes/<uuid:pk>/acceso/password/ fragment _acceso_portal.html
//   cliente_acceso_toggle    POST      clientes/<uuid:pk>/acceso/toggle/   fragment _acceso_portal.html
//
// Every view works on the request's workshop inside usar_taller; a customer
// of another workshop, a tombstoned one or a malformed id is 404. The
// actions change data on POST only: a GET of the toggle goes back to the
// card, a GET of an access action shows the block as it is. A portal action
// answers its block alone to htmx and the whole card otherwise.
//
// A generated password is shown once, in the answer that created it, for
// the staff member to hand over; it never goes into a link, a log or the
// WhatsApp text, and the profile keeps only its hash.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/datetime.h"
#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/orm/query.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/perfil.h"
#include "vel_domain/models/taller.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Values of the list's state filter; the first is the default.
struct EstadoCliente {
  static constexpr std::string_view activos = "activos";
  static constexpr std::string_view inactivos = "inactivos";
  static constexpr std::string_view todos = "todos";
};
inline constexpr std::array<std::string_view, 3> ESTADOS_CLIENTE = {EstadoCliente::activos, EstadoCliente::inactivos,
                                                                    EstadoCliente::todos};

// The consent flags staff tick, in the order the form shows them.
inline constexpr std::array<std::string_view, 3> _CONSENTIMIENTO_CHECKS = {
    "consentimiento_rgpd", "consiente_comercial", "consiente_recordatorios"};

inline constexpr std::string_view MSG_ACCESO_SIN_TELEFONO = "El cliente necesita un teléfono para acceder al portal.";
inline constexpr std::string_view MSG_ACCESO_SIN_PERFIL = "El cliente no tiene acceso al portal.";
// A second generation (a double click, two tabs) finds the profile the first
// one made and creates nothing.
inline constexpr std::string_view MSG_ACCESO_YA_EXISTE = "El cliente ya tiene acceso al portal.";

// ------------------------------------------------------------- the list

// The list's state: with crear_vehiculo "1" the list is the customer picker
// of a new vehicle (active customers only, whatever `estado` says); else
// `estado` when it is one of ESTADOS_CLIENTE, otherwise "activos".
struct EstadoListaClientes {
  std::string estado;
  bool modo_vehiculo = false;
};
EstadoListaClientes _estado_cliente(const core::http::Request& request);

// The current workshop's live customers by state ("inactivos", "todos", any
// other value the active ones), origin filter and text (`q` found, ignoring
// case, in nombre, apellidos, razon_social, nif or telefono; not in the
// e-mail), ordered by nombre and apellidos. The caller has set the workshop.
core::orm::Query<domain::Cliente> _filtrar_clientes(std::string_view q, std::string_view estado,
                                                    std::string_view importado);

// ------------------------------------------------------------- consents

// The consent trace of a customer before the form is applied to it. A new
// customer (a default Cliente) gives all flags off, no version, no date.
struct SnapshotConsentimiento {
  std::array<bool, 3> flags{};  // in the order of _CONSENTIMIENTO_CHECKS
  std::string politica_version;
  std::optional<core::Date> consentimiento_en;
};
SnapshotConsentimiento _snapshot_consentimiento(const domain::Cliente& cliente);

// After a valid form was applied to `cliente` and before it is saved: with
// at least one flag ticked, the policy version becomes POLITICA_VERSION
// unless a version is kept and the flags did not change or the version was
// typed in this post; the consent date becomes `hoy` when it is empty, or
// when the flags changed and the date was not typed in this post. With no
// flag ticked nothing is touched. `post` is the posted form (what was typed).
void _autorrellenar_consentimiento(domain::Cliente& cliente, const SnapshotConsentimiento& antes,
                                   const core::http::MultiDict& post, const core::Date& hoy);

// ------------------------------------------------------------- portal access

// The customer's live portal profile (role "cliente"), the oldest when the
// administration site or two nodes have left several. The caller has set
// the workshop.
std::optional<domain::PerfilUsuario> perfil_portal_de(const domain::Cliente& cliente);

// The number of the WhatsApp link: telefono_login without its leading "+".
std::string _wa_numero(const domain::PerfilUsuario& perfil);
// The login as the customer types it: the 9 digits of a Spanish "+34"
// number, else telefono_login without its leading "+".
std::string _wa_digitos_display(const domain::PerfilUsuario& perfil);
// The WhatsApp welcome link of a new credential: the portal's public address
// when there is one, the login to type and where to change the password.
// Never the password.
std::string _wa_url(const core::http::Request& request, const domain::PerfilUsuario& perfil,
                    const domain::Cliente& cliente, const std::optional<domain::Taller>& taller);

// The one-time record of a credential just made.
struct CredencialPortal {
  domain::PerfilUsuario perfil;
  std::string password;
  std::string wa_url;
  std::string digitos;
};

// Context of the block: cliente, perfil_portal (null without one),
// digitos_portal, error ('' by default), credencial (null, or perfil,
// password, wa_url, digitos), wa_politica_url (null without the customer's
// phone or a public address), plus the action addresses, the CSRF token
// and whether the staff member may use the actions.
nlohmann::json _ctx_acceso_portal(core::http::Request& request, const domain::Cliente& cliente,
                                  const std::optional<domain::Taller>& taller, std::string_view error = {},
                                  const std::optional<CredencialPortal>& credencial = std::nullopt);

// The block alone to a partial-page request, else the whole card around it.
core::http::Response _render_acceso_portal(const Engine& engine, core::http::Request& request,
                                           const domain::Cliente& cliente, const domain::Taller& taller,
                                           std::string_view error = {},
                                           const std::optional<CredencialPortal>& credencial = std::nullopt);

// ------------------------------------------------------------- views

core::http::Response clientes_list(const Engine& engine, core::http::Request& request);
core::http::Response clientes_buscar(const Engine& engine, core::http::Request& request);
core::http::Response cliente_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response cliente_editar(const Engine& engine, core::http::Request& request);
core::http::Response cliente_activo_toggle(const Engine& engine, core::http::Request& request);
core::http::Response cliente_detail(const Engine& engine, core::http::Request& request);
core::http::Response cliente_acceso_generar(const Engine& engine, core::http::Request& request);
core::http::Response cliente_acceso_password(const Engine& engine, core::http::Request& request);
core::http::Response cliente_acceso_toggle(const Engine& engine, core::http::Request& request);

void rutas_clientes(Pantallas& p);

}  // namespace vel::ui
