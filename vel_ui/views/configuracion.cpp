/*
 * Serves the workshop's settings screens: staff accounts, sync devices, workshop data with its
 * logo, appearance and the plate lookup credential. The views here run their body inside
 * con_taller. The user and device actions change a row on POST, then query the table again and
 * answer its fragment; the remaining views render whole pages. Password changes and switches open
 * an Atomic before locking their row, and the context is built after the change, so it shows what
 * was stored. A generated password or device token is passed in memory to the answer that displays
 * it.
 */
#include "vel_ui/views/configuracion.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vel_api/models.h"
#include "vel_core/datetime.h"
#include "vel_core/db/errors.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/models.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/services/matricula.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/forms/documentos.h"
#include "vel_ui/imagenes.h"
#include "vel_ui/permisos.h"
#include "vel_ui/templatetags/anchos.h"

namespace vel::ui {

namespace http = core::http;
namespace services = domain::services;
using domain::PerfilUsuario;
using domain::Rol;
using domain::Taller;
using nlohmann::json;

namespace {

constexpr std::string_view kPaginaUsuarios = "vel_ui/taller/config_usuarios.html";
constexpr std::string_view kTablaUsuarios = "vel_ui/taller/_usuarios_tabla.html";
constexpr std::string_view kPaginaDispositivos = "vel_ui/taller/config_dispositivos.html";
constexpr std::string_view kTablaDispositivos = "vel_ui/taller/_dispositivos_tabla.html";
constexpr std::string_view kPaginaTaller = "vel_ui/taller/config_taller.html";
constexpr std::string_view kPaginaApariencia = "vel_ui/taller/config_apariencia.html";
constexpr std::string_view kPaginaApis = "vel_ui/taller/config_apis.html";
// An inclusive limit, counted by core::text::length on the stripped name: 80 is accepted, 81
// refused.
constexpr std::size_t kNombreEquipoMaximo = 80;

// The staff roles offered, in this order (the Rol choices without cliente).
constexpr std::pair<std::string_view, std::string_view> kRolesStaff[] = {
    {Rol::admin, "Administrador"}, {Rol::mecanico, "Mecánico"}, {Rol::facturacion, "Facturación"}};

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.configuracion"); }

// The Atomic blocks below take their alias from here, so each transaction opens on the database
// the registry assigns to writes of that model.
std::string alias_escritura(const core::orm::Meta& meta) {
  return core::db::alias_for(meta.label, core::db::Operation::write);
}

// Gives Madrid time with day first and no seconds, such as 05/03/2025 09:07.
std::string fecha_hora(const core::Instant& instante) { return core::format_madrid(instante, "%d/%m/%Y %H:%M"); }

// The double-post guard of the switches: the form carries the state it
// showed; a second post of the same form finds it already changed.
bool repite_cambio(const http::Request& request, bool activo_ahora) {
  // Compares the state the form displayed with the one stored now. Two clicks on a form showing
  // "1": the first finds the record on, true != true is false, and switches it off; the second
  // finds it off, true != false is true, and is reported as a repeat.
  const std::string visto = core::text::strip(request.form.get("activo_actual", ""));
  // A post that lacks the field, or carries another value, does not count as a repeat, so it still
  // switches the record.
  if (visto != "1" && visto != "0") return false;
  return (visto == "1") != activo_ahora;
}

// A stored role outside kRolesStaff is shown by its raw code, so the table still has something to
// print for it.
std::string etiqueta_rol(std::string_view rol) {
  for (const auto& [codigo, etiqueta] : kRolesStaff)
    if (codigo == rol) return std::string(etiqueta);
  return std::string(rol);
}

// ------------------------------------------------------------------ users

core::orm::Query<PerfilUsuario> perfiles_staff() {
  // The query names no workshop, whereas the device queries below filter on taller explicitly. Run
  // it only inside con_taller, as the views here do.
  return PerfilUsuario::objects().exclude({{"rol", std::string(Rol::cliente)}});
}

// One shape serves both the table rows and the profile beside a new password, so a template can
// read either in the same way. It carries no password field.
json perfil_json(const http::Request& request, const PerfilUsuario& p) {
  const std::string id = p.id.get().str();
  return {{"id", id},
          {"nombre", p.nombre.get()},
          {"telefono_login", p.telefono_login.get()},
          {"rol", p.rol.get()},
          {"rol_label", etiqueta_rol(p.rol.get())},
          {"activo", p.activo.get()},
          {"password_url", url_o(request, "vel_ui:config_usuario_password", {{"pk", id}},
                                 "/config/usuarios/" + id + "/password/")},
          {"toggle_url",
           url_o(request, "vel_ui:config_usuario_toggle", {{"pk", id}}, "/config/usuarios/" + id + "/toggle/")}};
}

// Holds the clear password next to its profile for a single rendering. Build it only once the
// profile has been created or its password set, since the page presents it as a working login.
struct Credencial {
  PerfilUsuario perfil;
  std::string password;
};

// Queries the profiles on each call, so a view must call it after its change or the table shows
// the earlier state. A null form becomes an empty object, and the template finds the same keys
// whether or not something was refused.
json contexto_usuarios(http::Request& request, const std::string& error = {}, json form = nullptr,
                       const std::optional<Credencial>& credencial = std::nullopt) {
  json perfiles = json::array();
  for (const PerfilUsuario& p : perfiles_staff().order_by({"nombre", "telefono_login"}).all())
    perfiles.push_back(perfil_json(request, p));
  json roles = json::array();
  // value() throws on a json that is not an object, hence the test first. After a refused creation
  // this keeps the role the user had chosen selected.
  const std::string elegido = form.is_object() ? form.value("rol", "") : std::string();
  for (const auto& [codigo, etiqueta] : kRolesStaff)
    roles.push_back({{"value", std::string(codigo)}, {"label", std::string(etiqueta)}, {"selected", codigo == elegido}});
  json ctx = {{"perfiles", std::move(perfiles)},
              {"roles", std::move(roles)},
              {"error", error},
              {"form", form.is_object() ? form : json::object()},
              {"credencial", nullptr},
              {"nuevo_url", url_o(request, "vel_ui:config_usuario_nuevo", "/config/usuarios/nuevo/")},
              {"csrf_token", core::middleware::csrf_token(request)}};
  // The key is already present as null, so the template can test it directly; it is filled only in
  // the answer that follows a creation or a password change.
  if (credencial) ctx["credencial"] = {{"perfil", perfil_json(request, credencial->perfil)},
                                       {"password", credencial->password}};
  return ctx;
}

// The default status also covers refused input, whose message travels in the context's error key.
// The callers pass 404 when the profile is not found.
http::Response tabla_usuarios(const Engine& engine, http::Request& request, json contexto, int status = 200) {
  return render_fragmento(engine, request, kTablaUsuarios, std::move(contexto), status);
}

// The workshop's live staff profile with that id, locked for the change;
// none for another workshop's, a customer's or a tombstoned one.
std::optional<PerfilUsuario> perfil_staff(const core::Uuid& pk) {
  // The row lock lasts until the surrounding transaction ends, so callers open their Atomic first.
  // Two posts on the same profile then run one after the other, and the second reads the state the
  // first one left.
  return perfiles_staff().filter({{"pk", pk}}).select_for_update().first();
}

// ---------------------------------------------------------------- devices

json dispositivo_json(const http::Request& request, const api::DispositivoSync& d) {
  const std::string id = d.id.get().str();
  // ultimo_uso is optional: it is dereferenced only when set, and a device without one gets an
  // empty text.
  return {{"id", id},
          {"nombre", d.nombre.get()},
          {"activo", d.activo.get()},
          {"ultimo_uso", d.ultimo_uso.get() ? fecha_hora(*d.ultimo_uso.get()) : std::string()},
          {"creado_en", fecha_hora(d.creado_en.get())},
          {"toggle_url", url_o(request, "vel_ui:config_dispositivo_toggle", {{"pk", id}},
                               "/config/dispositivos/" + id + "/toggle/")}};
}

// Works as contexto_usuarios does for the users' table: it queries again on each call, newest
// device first, and must run after the change it is to show.
json contexto_dispositivos(http::Request& request, const Taller& taller, const std::string& error = {},
                           json form = nullptr, const std::optional<api::DispositivoSync::Creado>& token = std::nullopt) {
  json dispositivos = json::array();
  for (const api::DispositivoSync& d :
       api::DispositivoSync::objects().filter({{"taller", taller.id.get()}}).order_by({"-creado_en"}).all())
    dispositivos.push_back(dispositivo_json(request, d));
  json ctx = {{"dispositivos", std::move(dispositivos)},
              {"error", error},
              {"form", form.is_object() ? form : json::object()},
              {"token", nullptr},
              {"nuevo_url", url_o(request, "vel_ui:config_dispositivo_nuevo", "/config/dispositivos/nuevo/")},
              {"csrf_token", core::middleware::csrf_token(request)}};
  // The token's value enters a context only here, from the result of crear. The rows made by
  // dispositivo_json do not include it, so a later rendering of the table cannot show it again.
  if (token) ctx["token"] = {{"dispositivo", dispositivo_json(request, token->dispositivo)}, {"valor", token->token}};
  return ctx;
}

http::Response tabla_dispositivos(const Engine& engine, http::Request& request, json contexto, int status = 200) {
  return render_fragmento(engine, request, kTablaDispositivos, std::move(contexto), status);
}

// ----------------------------------------------------------- form helpers

// The bound or fresh form as the templates show it, grouped into sections.
struct Seccion {
  // Both members hold views, not copies, so they must refer to text that outlives the section; the
  // callers use string literals.
  std::string_view titulo;
  // Names of form fields, in the order in which they are shown.
  std::vector<std::string_view> campos;
};

// Copies each named field out of the form's context, leaving form_ctx usable. The non-const
// operator[] inserts a null for an absent key, so a misspelled field name yields a null entry in
// its group instead of an error.
json grupos_de(json& form_ctx, const std::vector<Seccion>& secciones) {
  json grupos = json::array();
  for (const Seccion& s : secciones) {
    json campos = json::array();
    for (std::string_view campo : s.campos) campos.push_back(form_ctx["field"][std::string(campo)]);
    grupos.push_back({{"titulo", std::string(s.titulo)}, {"campos", std::move(campos)}});
  }
  return grupos;
}

// The record's refusals on save beside the form's fields (or above them).
void errores_al_form(core::forms::Form& form, const core::ValidationError& e) {
  // Remembers whether any message was placed, for the fallback after the loops.
  bool alguno = false;
  for (const std::string& campo : e.fields())
    for (const std::string& mensaje : e.messages(campo)) {
      // A message about a field this form does not have goes in under an empty name, so it is
      // shown above the fields and is not lost.
      form.add_error(form.has_field(campo) ? std::string_view(campo) : std::string_view(), mensaje);
      alguno = true;
    }
  // An error that lists no messages by field still contributes its own text; otherwise the form
  // would come back refused with no explanation.
  if (!alguno) form.add_error({}, e.what());
}

json taller_json(const Taller& t) {
  return {{"id", t.id.get().str()}, {"nombre_comercial", t.nombre_comercial.get()}};
}

// A workshop without a logo gives an empty address, and so does a storage error, which is logged.
// The settings page therefore still renders when the storage cannot answer.
std::string url_storage(const std::optional<std::string>& fichero) {
  if (!fichero || fichero->empty()) return {};
  try {
    return core::storage::default_storage()->url(*fichero);
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "Logo del taller sin dirección", e);
    return {};
  }
}

// A failed removal is logged and goes no further. The caller that cleans up inside a catch block
// depends on this: an exception escaping from here would replace the one it is about to rethrow.
void borrar_fichero(const std::string& fichero) {
  try {
    core::storage::default_storage()->remove(fichero);
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "No se pudo borrar el logo anterior '" + fichero + "'", e);
  }
}

// The plate service asked for its free test plate with the user name in
// force, past the workshop's cache: a test answered from the cache would
// prove nothing about the credential. The marca and modelo, or none.
std::optional<std::string> probar_matricula(const Taller& taller) {
  // Declared outside the try so that the handler can still mask the name in the failure's text.
  std::string usuario;
  try {
    usuario = services::usuario_api(taller);
    // Without a user name the test counts as failed and no request is sent.
    if (usuario.empty()) return std::nullopt;
    const json obj = services::transporte_matricula_http()(
        services::url_check_spain(),
        {{"RegistrationNumber", std::string(services::MATRICULA_PRUEBA)}, {"username", usuario}});
    // An answer that is not an object, or has nothing in it, counts as a failed test, as does one
    // whose marca is blank after mapping.
    if (!obj.is_object() || obj.empty()) return std::nullopt;
    const domain::DatosVehiculo datos = services::mapear_respuesta(obj);
    if (core::text::strip(datos.marca).empty()) return std::nullopt;
    // The outer strip removes the joining space when modelo is empty: "SEAT" and "" give "SEAT".
    return core::text::strip(datos.marca + " " + datos.modelo);
  } catch (const std::exception& e) {
    // The user name is a credential: never in the log, even when the
    // failure's text quotes the address it travelled in.
    std::string texto = core::log::one_line(e.what());
    // The test for an empty name matters: find("") matches at every position, and as each
    // replacement lengthens the text the loop would never end. Resuming at + 3 skips the asterisks
    // just written. With the name "ana", "username=ana&x" matches at 9, becomes "username=***&x"
    // and the search goes on from 12.
    if (!usuario.empty())
      for (std::size_t at = texto.find(usuario); at != std::string::npos; at = texto.find(usuario, at + 3))
        texto.replace(at, usuario.size(), "***");
    logger()->warn("Prueba del servicio de matrículas fallida: {}", texto);
    return std::nullopt;
  }
}

}  // namespace

// ------------------------------------------------------------------ users

http::Response config_usuarios(const Engine& engine, http::Request& request) {
  // The whole page uses the same context as the table fragment, with the title, settings menu and
  // workshop added, so both render the table from the same keys.
  return con_taller(request, [&](const Taller& taller) {
    json contexto = contexto_usuarios(request);
    contexto["titulo"] = "Usuarios";
    contexto["ajustes_nav"] = ajustes_nav(request, "config_usuarios");
    contexto["taller"] = taller_json(taller);
    return render_page(engine, request, kPaginaUsuarios, std::move(contexto));
  });
}

// Refusals come back as the same table with the typed values and a message. Only a completed
// creation clears the form and shows the password, which is generated here because the clear text
// is needed again for the answer.
http::Response config_usuario_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    if (request.method != "POST") return tabla_usuarios(engine, request, contexto_usuarios(request));
    const std::string nombre = core::text::strip(request.form.get("nombre", ""));
    const std::string telefono = core::text::strip(request.form.get("telefono", ""));
    const std::string rol = core::text::strip(request.form.get("rol", ""));
    const json form = {{"nombre", nombre}, {"telefono", telefono}, {"rol", rol}};
    bool rol_valido = false;
    // The posted role must be one of those offered to staff, so this screen cannot create a
    // customer profile even if the form is altered to ask for one.
    for (const auto& r : kRolesStaff) rol_valido = rol_valido || r.first == rol;
    if (!rol_valido) return tabla_usuarios(engine, request, contexto_usuarios(request, std::string(MSG_ROL_NO_VALIDO), form));

    const std::string password = services::generar_password_legible();
    std::optional<PerfilUsuario> perfil;
    std::string error;
    try {
      // The Atomic sits inside the try, so it is unwound before a handler runs. The table query
      // that builds the error answer then comes after the failed creation has been undone.
      core::db::Atomic punto(alias_escritura(PerfilUsuario::model_meta()));
      perfil = services::crear_perfil(taller.id.get(),
                                      {.rol = rol, .telefono = telefono, .password = password, .nombre = nombre});
    } catch (const core::DomainError& e) {
      error = e.what();
    } catch (const core::ValidationError& e) {
      error = e.what();
    } catch (const core::db::IntegrityError&) {
      // Two additions of the same identifier at once: the second loses.
      error = "Ya existe un perfil activo con ese identificador en este taller.";
    }
    // perfil stays empty exactly when one of the handlers above ran, so this one test covers all
    // three kinds of refusal.
    if (!perfil) return tabla_usuarios(engine, request, contexto_usuarios(request, error, form));
    return tabla_usuarios(engine, request, contexto_usuarios(request, {}, nullptr, Credencial{*perfil, password}));
  });
}

// The profile is looked up and locked before the method is examined, so an unknown id is a 404 on
// GET too. A GET of an existing one shows the table and leaves the password as it is.
http::Response config_usuario_password(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    core::db::Atomic tx(alias_escritura(PerfilUsuario::model_meta()));
    std::optional<PerfilUsuario> perfil = perfil_staff(param_uuid(request));
    if (!perfil)
      return tabla_usuarios(engine, request, contexto_usuarios(request, std::string(MSG_USUARIO_NO_ENCONTRADO)), 404);
    if (request.method != "POST") return tabla_usuarios(engine, request, contexto_usuarios(request));
    const std::string password = services::generar_password_legible();
    // Runs before the context is built: if it throws, no answer displays a password that was not
    // set.
    services::establecer_password(*perfil, password);
    return tabla_usuarios(engine, request, contexto_usuarios(request, {}, nullptr, Credencial{*perfil, password}));
  });
}

// A repeated post is not an error: the change is skipped and the answer shows the table with the
// state now stored, which is what the first click asked for.
http::Response config_usuario_toggle(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    core::db::Atomic tx(alias_escritura(PerfilUsuario::model_meta()));
    std::optional<PerfilUsuario> perfil = perfil_staff(param_uuid(request));
    if (!perfil)
      return tabla_usuarios(engine, request, contexto_usuarios(request, std::string(MSG_USUARIO_NO_ENCONTRADO)), 404);
    // Evaluated with the row locked, so the state compared with the form cannot be changed by
    // another request before the save.
    if (request.method == "POST" && !repite_cambio(request, perfil->activo.get())) {
      perfil->activo = !perfil->activo.get();
      // A partial save is told which columns to write, so actualizado_en and version_fila are
      // named along with activo.
      perfil->save({.update_fields = {"activo", "actualizado_en", "version_fila"}});
      // The login user follows, so a switched-off employee cannot sign in.
      services::sincronizar_user_desde_perfil(*perfil);
    }
    return tabla_usuarios(engine, request, contexto_usuarios(request));
  });
}

// ---------------------------------------------------------------- devices

http::Response config_dispositivos(const Engine& engine, http::Request& request) {
  // Adds the page's own keys to the context that the device fragments also use.
  return con_taller(request, [&](const Taller& taller) {
    json contexto = contexto_dispositivos(request, taller);
    contexto["titulo"] = "Dispositivos";
    contexto["ajustes_nav"] = ajustes_nav(request, "config_dispositivos");
    contexto["taller"] = taller_json(taller);
    return render_page(engine, request, kPaginaDispositivos, std::move(contexto));
  });
}

// Follows the same course as the new user: check, create, then answer the table, either with the
// message and the typed name or with the new token and an empty form.
http::Response config_dispositivo_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    if (request.method != "POST") return tabla_dispositivos(engine, request, contexto_dispositivos(request, taller));
    const std::string nombre = core::text::strip(request.form.get("nombre", ""));
    const json form = {{"nombre", nombre}};
    std::string error;
    // The name must have between 1 and 80 characters. Validity as UTF-8 is tested before the
    // length, so length is only asked of well-formed text.
    if (nombre.empty())
      error = MSG_EQUIPO_SIN_NOMBRE;
    else if (!core::text::is_valid_utf8(nombre) || core::text::length(nombre) > kNombreEquipoMaximo)
      error = MSG_EQUIPO_NOMBRE_LARGO;
    if (!error.empty()) return tabla_dispositivos(engine, request, contexto_dispositivos(request, taller, error, form));
    std::optional<api::DispositivoSync::Creado> creado;
    try {
      // The block ends before the success answer is built, so the table query that follows already
      // finds the new device.
      core::db::Atomic punto(alias_escritura(api::DispositivoSync::model_meta()));
      creado = api::DispositivoSync::crear(taller, nombre);
    } catch (const core::ValidationError& e) {
      return tabla_dispositivos(engine, request, contexto_dispositivos(request, taller, e.what(), form));
    }
    // creado carries the token to the page; the null form empties the name field for the next
    // device.
    return tabla_dispositivos(engine, request, contexto_dispositivos(request, taller, {}, nullptr, creado));
  });
}

http::Response config_dispositivo_toggle(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    core::db::Atomic tx(alias_escritura(api::DispositivoSync::model_meta()));
    // The workshop is part of the filter, so the id of another workshop's device finds nothing and
    // gets the 404. The lock needs the Atomic opened just above.
    std::optional<api::DispositivoSync> d = api::DispositivoSync::objects()
                                                .filter({{"pk", param_uuid(request)}, {"taller", taller.id.get()}})
                                                .select_for_update()
                                                .first();
    if (!d)
      return tabla_dispositivos(engine, request,
                                contexto_dispositivos(request, taller, std::string(MSG_DISPOSITIVO_NO_ENCONTRADO)), 404);
    if (request.method == "POST" && !repite_cambio(request, d->activo.get())) {
      d->activo = !d->activo.get();
      // Only activo is written, so the device's name and last use are left as they are in the row.
      d->save({.update_fields = {"activo"}});
    }
    return tabla_dispositivos(engine, request, contexto_dispositivos(request, taller));
  });
}

// ---------------------------------------------------------- workshop data

http::Response config_taller(const Engine& engine, http::Request& request) {
  // Works in three stages: the form and the record's rules are checked, then the logo files are
  // handled, then the row is saved. The page is rendered at the end in every case, with the bound
  // form if something was refused or a fresh one after a save.
  return con_taller(request, [&](const Taller& del_request) {
    // The workshop row as stored now, never one named in the form.
    Taller taller = Taller::objects().filter({{"pk", del_request.id.get()}}).get();
    TallerForm form(taller);
    std::string exito, error_logo;
    if (request.method == "POST") {
      form.bind(request.form, request.files);
      // Changes go to a copy. taller remains the stored row until the save succeeds, so a refused
      // post still renders the stored name and logo around the form.
      Taller cambiado = taller;
      bool valido = form.is_valid();
      if (valido) {
        // The record's own rules first (a workshop made without NIF must
        // get one, though the form leaves it optional): refused beside the
        // field, before any logo file is touched.
        form.save_to(cambiado);
        try {
          cambiado.full_clean();
        } catch (const core::ValidationError& e) {
          errores_al_form(form, e);
          valido = false;
        }
      }
      if (valido) {
        // Taken from the stored row, not from the copy that save_to has changed, because it names
        // the file to be removed.
        const std::optional<std::string> logo_antes = taller.logo.get();
        const bool habia_logo = logo_antes && !logo_antes->empty();
        // Starts as the stored value, meaning no change; "quitar" makes it empty, and an accepted
        // upload makes it the new file's name.
        std::optional<std::string> logo_nuevo = logo_antes;
        std::optional<std::string> guardado;  // a file written by this request
        const http::UploadedFile* subida = request.files.get("logo");
        // Removal wins when the same post also carries a file: the upload is then not looked at.
        if (core::text::strip(request.form.get("logo_accion", "")) == "quitar") {
          logo_nuevo = std::nullopt;
        } else if (subida != nullptr && !subida->bytes.empty()) {
          std::optional<imagenes::ImagenEnMemoria> png;
          // Bytes that cannot be decoded never reach optimizar_logo. Both that case and an
          // ErrorImagen leave png empty, and one message serves for the two.
          if (imagenes::es_imagen_decodificable(subida->bytes)) {
            try {
              png = imagenes::optimizar_logo(*subida);
            } catch (const imagenes::ErrorImagen& e) {
              logger()->info("Logo del taller no válido: {}", core::log::one_line(e.what()));
            }
          }
          // A bad image does not stop the save: the other fields are stored, the logo stays as it
          // was, and the page carries both the success message and the logo's error.
          if (!png) {
            error_logo = MSG_LOGO_NO_VALIDO;
          } else {
            // The old file goes first, so the new one takes the name logo.png.
            if (habia_logo) borrar_fichero(*logo_antes);
            // The row must store the name that save returns, not the one requested here. guardado
            // also marks the file as written by this request, so that a failed save can remove it.
            guardado = core::storage::default_storage()->save("taller/logo/logo.png", png->bytes,
                                                              png->content_type, 100);
            logo_nuevo = guardado;
          }
        }
        cambiado.logo = logo_nuevo;
        try {
          core::db::Atomic punto(alias_escritura(Taller::model_meta()));
          cambiado.save();
        } catch (...) {
          // No row points at the new file: do not leave it behind.
          if (guardado) borrar_fichero(*guardado);
          // Passes the original failure on once the new file has been cleaned up.
          throw;
        }
        // Covers "quitar" alone: the file goes only after the row has stopped naming it. With a
        // replacement, or with no change, logo_nuevo has a value and nothing is removed here.
        if (habia_logo && !logo_nuevo) borrar_fichero(*logo_antes);
        taller = cambiado;
        exito = MSG_TALLER_GUARDADO;
        // Rebuilt from the saved record, so the fields show what was stored and not the text as
        // posted.
        form = TallerForm(taller);
      }
    }
    json form_ctx = form.as_context();
    // Has to run before grupos_de, which copies the fields: anything added to form_ctx afterwards
    // would be absent from the groups.
    tags::con_clase_ancho(form_ctx);
    // Braced initialisers are evaluated left to right, so grupos_de reads form_ctx before the
    // "form" entry moves it away. Placing "form" ahead of "grupos" would build the groups from an
    // emptied object.
    json contexto = {
        {"titulo", "Datos del taller"},
        {"ajustes_nav", ajustes_nav(request, "config_taller")},
        {"grupos", grupos_de(form_ctx, {{"Identidad", {"nombre_comercial", "razon_social", "nif"}},
                                        {"Contacto",
                                         {"direccion_fiscal", "cp", "municipio", "provincia", "telefono",
                                          "telefono_fijo", "email"}},
                                        {"Horario de citas",
                                         {"horario_m_inicio", "horario_m_fin", "horario_t_inicio", "horario_t_fin"}},
                                        {"Facturación",
                                         {"facturacion_origen", "serie_pc", "serie_web", "permitir_simplificadas"}}})},
        {"form", std::move(form_ctx)},
        {"taller",
         {{"id", taller.id.get().str()},
          {"nombre_comercial", taller.nombre_comercial.get()},
          {"logo_url", url_storage(taller.logo.get())}}},
        {"exito", exito},
        {"error_logo", error_logo},
        {"accion_url", url_o(request, "vel_ui:config_taller", "/config/taller/")},
        {"csrf_token", core::middleware::csrf_token(request)},
    };
    return render_page(engine, request, kPaginaTaller, std::move(contexto));
  });
}

// A smaller version of the workshop form, with no files involved. Validation errors raised by the
// save itself are caught and put beside the fields, and the page is rendered again.
http::Response config_apariencia(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& del_request) {
    Taller taller = Taller::objects().filter({{"pk", del_request.id.get()}}).get();
    AparienciaForm form(taller);
    std::string exito;
    if (request.method == "POST") {
      form.bind(request.form, request.files);
      if (form.is_valid()) {
        Taller cambiado = taller;
        form.save_to(cambiado);
        try {
          core::db::Atomic punto(alias_escritura(Taller::model_meta()));
          // Only the appearance columns and the two bookkeeping ones are written, so contact or
          // invoicing data saved meanwhile from the other screen is not overwritten with this
          // request's older copy.
          cambiado.save({.update_fields = {"tema_visual", "kpis_dashboard", "kpis_portal", "estilo_inspeccion",
                                           "actualizado_en", "version_fila"}});
          // Reached only if the save did not throw. Otherwise taller, the success text and the
          // bound form with its errors stay as they were.
          taller = cambiado;
          exito = MSG_APARIENCIA_GUARDADA;
          form = AparienciaForm(taller);
        } catch (const core::ValidationError& e) {
          errores_al_form(form, e);
        }
      }
    }
    json form_ctx = form.as_context();
    // The fields are copied out in display order before form_ctx is moved into the context below.
    json campos = json::array();
    for (const char* c : {"tema_visual", "kpis_dashboard", "kpis_portal", "estilo_inspeccion"})
      campos.push_back(form_ctx["field"][c]);
    json contexto = {{"titulo", "Apariencia"},
                     {"ajustes_nav", ajustes_nav(request, "config_apariencia")},
                     {"form", std::move(form_ctx)},
                     {"campos", std::move(campos)},
                     {"exito", exito},
                     {"taller", taller_json(taller)},
                     {"accion_url", url_o(request, "vel_ui:config_apariencia", "/config/apariencia/")},
                     {"csrf_token", core::middleware::csrf_token(request)}};
    return render_page(engine, request, kPaginaApariencia, std::move(contexto));
  });
}

// Both buttons store the user name first; "probar" then also tries it. A failed test therefore
// leaves the new name saved, and the page reports the test's result in place of the saved message.
http::Response config_apis(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& del_request) {
    Taller taller = Taller::objects().filter({{"pk", del_request.id.get()}}).get();
    std::string exito;
    // Stays null unless a test was requested, which lets the template tell "not tested" from
    // "failed".
    json prueba = nullptr;
    std::string error;
    if (request.method == "POST") {
      // A post without an action is taken as a plain save, and so is any value other than
      // "probar".
      const std::string accion = core::text::strip(request.form.get("accion", "guardar"));
      const std::string usuario = core::text::strip(request.form.get("matriculaapi_usuario", ""));
      // Refused before taller is touched, so the page goes on showing the stored user name beside
      // the error. 120 characters are accepted, 121 are not.
      if (!core::text::is_valid_utf8(usuario) || core::text::length(usuario) > 120) {
        error = "El usuario no puede tener más de 120 caracteres.";
      } else {
        taller.matriculaapi_usuario = usuario;
        // This Atomic closes with the else block, before probar_matricula makes its network call,
        // so it is not held open while the service answers.
        core::db::Atomic punto(alias_escritura(Taller::model_meta()));
        taller.save({.update_fields = {"matriculaapi_usuario", "actualizado_en", "version_fila"}});
      }
      if (error.empty() && accion == "probar") {
        // Receives the object just updated, so the test is made after the typed name has been set
        // on it.
        const std::optional<std::string> coche = probar_matricula(taller);
        if (coche)
          prueba = {{"ok", true}, {"texto", "Conexión correcta: " + *coche}};
        else
          prueba = {{"ok", false}, {"texto", std::string(MSG_PRUEBA_FALLIDA) + " " + std::string(SITIO_MATRICULA) + "."}};
      } else if (error.empty()) {
        exito = MSG_CREDENCIALES_GUARDADAS;
      }
    }
    json contexto = {{"titulo", "APIs externas"},
                     {"ajustes_nav", ajustes_nav(request, "config_apis")},
                     {"matriculaapi_usuario", taller.matriculaapi_usuario.get()},
                     {"matricula_configurada", !services::usuario_api(taller).empty()},
                     {"matricula_prueba", std::string(services::MATRICULA_PRUEBA)},
                     {"exito", exito},
                     {"error", error},
                     {"prueba", prueba},
                     {"taller", taller_json(taller)},
                     {"accion_url", url_o(request, "vel_ui:config_apis", "/config/apis/")},
                     {"csrf_token", core::middleware::csrf_token(request)}};
    return render_page(engine, request, kPaginaApis, std::move(contexto));
  });
}

// Registers each settings screen for administrators only, with its accepted methods. The url_o
// calls above repeat these paths as literals with a leading slash, and these names after
// "vel_ui:", so a renamed route or path must be changed in both places.
void rutas_configuracion(Pantallas& p) {
  // The table actions change data on POST only; any other method shows the table.
  p.add("config/usuarios/", "config_usuarios", SOLO_ADMIN, {"GET"}, config_usuarios);
  p.add("config/usuarios/nuevo/", "config_usuario_nuevo", SOLO_ADMIN, {"GET", "POST"}, config_usuario_nuevo);
  p.add("config/usuarios/<uuid:pk>/password/", "config_usuario_password", SOLO_ADMIN, {"GET", "POST"},
        config_usuario_password);
  p.add("config/usuarios/<uuid:pk>/toggle/", "config_usuario_toggle", SOLO_ADMIN, {"GET", "POST"},
        config_usuario_toggle);
  p.add("config/dispositivos/", "config_dispositivos", SOLO_ADMIN, {"GET"}, config_dispositivos);
  p.add("config/dispositivos/nuevo/", "config_dispositivo_nuevo", SOLO_ADMIN, {"GET", "POST"},
        config_dispositivo_nuevo);
  p.add("config/dispositivos/<uuid:pk>/toggle/", "config_dispositivo_toggle", SOLO_ADMIN, {"GET", "POST"},
        config_dispositivo_toggle);
  p.add("config/taller/", "config_taller", SOLO_ADMIN, {"GET", "POST"}, config_taller);
  p.add("config/apariencia/", "config_apariencia", SOLO_ADMIN, {"GET", "POST"}, config_apariencia);
  p.add("config/apis/", "config_apis", SOLO_ADMIN, {"GET", "POST"}, config_apis);
  p.add("config/backups/", "config_backups", SOLO_ADMIN, {"GET"}, config_backups);
  p.add("config/backup-local/", "config_backup_local", SOLO_ADMIN, {"GET", "POST"}, config_backup_local);
  p.add("config/conexion/", "config_conexion", SOLO_ADMIN, {"GET", "POST"}, config_conexion);
}

}  // namespace vel::ui
