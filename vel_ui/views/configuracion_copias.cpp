// The Settings screens about where the data live: the off-site backup list,
// the desktop's local backup preferences and its cloud connection.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/log.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_ui/backups_nube.h"
#include "vel_ui/permisos.h"
#include "vel_ui/views/configuracion.h"

namespace vel::ui {

namespace http = core::http;
namespace fs = std::filesystem;
using domain::Taller;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kPaginaBackups = "vel_ui/taller/config_backups.html";
constexpr std::string_view kPaginaBackupLocal = "vel_ui/taller/config_backup_local.html";
constexpr std::string_view kPaginaConexion = "vel_ui/taller/config_conexion.html";

// The first text of each pair is the code kept under "entorno" in the installation file and used
// as key inside "clouds"; the second is the label on screen. A further environment would also need
// its own address field in config_conexion, which reads and saves the two by name.
constexpr std::pair<std::string_view, std::string_view> kEntornos[] = {{"produccion", "Producción"},
                                                                       {"sandbox", "Sandbox (pruebas)"}};

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.configuracion"); }

// One slot for the whole process, shared by the start-up that fills it and the requests that read
// it, so the pointer is touched only with the mutex held.
struct EstadoFuente {
  std::mutex mutex;
  std::shared_ptr<const FuenteInstalacion> fuente;
};
EstadoFuente& estado_fuente() {
  // A function-local static is built once, on first use, so registration may come early in the
  // start-up without depending on the order in which globals are initialised.
  static EstadoFuente estado;
  return estado;
}

// The installed reader and writer; std::runtime_error without one.
std::shared_ptr<const FuenteInstalacion> fuente() {
  auto& estado = estado_fuente();
  std::lock_guard lock(estado.mutex);
  if (!estado.fuente) throw std::runtime_error("El fichero de instalación no está disponible en este despliegue.");
  // The caller gets its own shared pointer, so the pair it holds stays alive if another is
  // registered meanwhile, and reading or writing the file happens outside the lock.
  return estado.fuente;
}

// This one flag decides both which tabs ajustes_nav offers and whether the two desktop screens
// open, which keeps the two in step.
bool es_escritorio() { return core::settings().flag("VEL_OUTBOX_ACTIVO"); }

// A code that is not in kEntornos comes back unchanged, so a session running under another name
// still shows something readable.
std::string etiqueta_entorno(std::string_view entorno) {
  for (const auto& [codigo, etiqueta] : kEntornos)
    if (codigo == entorno) return std::string(etiqueta);
  return std::string(entorno);
}

// The match is exact, case included; config_conexion uses it to keep an unknown form value out of
// the installation file.
bool es_entorno(std::string_view entorno) {
  return std::any_of(std::begin(kEntornos), std::end(kEntornos), [&](const auto& e) { return e.first == entorno; });
}

// Gives "" for a missing key, a value that is not text, or a parent that is not an object. The
// screens rely on this to read a null or oddly shaped configuration without an exception.
std::string texto_de(const ordered_json& valor, std::string_view clave) {
  if (!valor.is_object()) return {};
  const auto it = valor.find(std::string(clave));
  return it != valor.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The local copies: db-*.sqlite3 in the folder backups/ beside the database
// file, newest (greatest name) first; nothing when it cannot be read.
std::vector<std::string> copias_locales() {
  std::vector<std::string> out;
  try {
    const json& bases = core::settings().get("DATABASES");
    if (!bases.is_object() || !bases.contains("default")) return out;
    const std::string nombre = bases["default"].value("NAME", "");
    // An in-memory or URI database name gives no plain file path, so there is no folder beside it
    // to look in.
    if (nombre.empty() || nombre.starts_with("file:") || nombre == ":memory:") return out;
    const fs::path carpeta = fs::path(nombre).parent_path() / "backups";
    // With the error code, a folder that does not exist yet counts as "no copies" instead of
    // throwing and leaving a warning in the log.
    std::error_code ec;
    if (!fs::is_directory(carpeta, ec)) return out;
    for (const fs::directory_entry& e : fs::directory_iterator(carpeta)) {
      const std::string n = e.path().filename().string();
      // The prefix takes 3 characters and the suffix 8, so a length above 11 demands something
      // between them: "db-.sqlite3" is left out, "db-1.sqlite3" is kept.
      if (e.is_regular_file() && n.size() > 11 && n.starts_with("db-") && n.ends_with(".sqlite3")) out.push_back(n);
    }
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "No se pudo leer la carpeta de copias", e);
    // The walk can fail halfway; the names gathered so far are dropped so that a partial list is
    // not shown as the whole.
    out.clear();
  }
  // Sorting through reverse iterators leaves the greatest name first, which is the newest only
  // while the names carry a date that sorts as text.
  std::sort(out.rbegin(), out.rend());
  return out;
}

// "12,35": two decimals with the Spanish comma.
std::string mb_txt(double mb) {
  char texto[32];
  std::snprintf(texto, sizeof texto, "%.2f", mb);
  std::string out(texto);
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

// Expects the host without its port, and an IPv6 address still in its brackets, as error_url_cloud
// cuts it.
bool es_loopback(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  if (!host.starts_with("127.")) return false;
  int partes = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    const std::size_t fin = std::min(host.find('.', i), host.size());
    const std::string parte = host.substr(i, fin - i);
    if (parte.empty() || parte.size() > 3 || !std::all_of(parte.begin(), parte.end(), ::isdigit) ||
        std::stoi(parte) > 255)
      return false;
    ++partes;
    i = fin + 1;
  }
  return partes == 4;
}

}  // namespace

void registrar_fuente_instalacion(FuenteInstalacion f) {
  auto& estado = estado_fuente();
  std::lock_guard lock(estado.mutex);
  // Both functions are needed; with either one empty the slot is cleared, and fuente() then throws
  // as if nothing had been registered.
  estado.fuente = f.cargar && f.guardar ? std::make_shared<const FuenteInstalacion>(std::move(f)) : nullptr;
}

// The tabs keep the order of the table below. `activa` must be the `nombre` of one of its rows;
// any other text leaves every tab inactive.
json ajustes_nav(const http::Request& request, std::string_view activa) {
  struct Pestana {
    std::string_view nombre, titulo, path;
    bool solo_escritorio;
  };
  static constexpr Pestana kPestanas[] = {
      {"config_taller", "Taller", "/config/taller/", false},
      {"config_usuarios", "Usuarios", "/config/usuarios/", false},
      {"config_dispositivos", "Dispositivos", "/config/dispositivos/", false},
      {"config_apariencia", "Apariencia", "/config/apariencia/", false},
      {"config_apis", "APIs externas", "/config/apis/", false},
      {"config_backups", "Backup Nube", "/config/backups/", false},
      {"config_backup_local", "Copia de seguridad", "/config/backup-local/", true},
      {"config_conexion", "Conexión al cloud", "/config/conexion/", true},
  };
  json out = json::array();
  for (const Pestana& p : kPestanas) {
    if (p.solo_escritorio && !es_escritorio()) continue;
    out.push_back({{"titulo", std::string(p.titulo)},
                   {"url", url_o(request, "vel_ui:" + std::string(p.nombre), p.path)},
                   {"activa", p.nombre == activa}});
  }
  return out;
}

// The checks run from the whole text down to the host, and the first that fails gives the message.
// The address is only judged, not altered: the caller stores the text as typed.
std::string error_url_cloud(std::string_view url) {
  if (url.empty()) return {};
  // Bytes are compared as unsigned, otherwise the bytes of accented letters could be negative and
  // be refused as control characters.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "La dirección del cloud no puede llevar espacios ni caracteres de control.";
  // Scheme and host are compared in lower case. The views cut below point into this copy, so it
  // has to outlive them.
  std::string minus(url);
  std::transform(minus.begin(), minus.end(), minus.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool https = minus.starts_with("https://");
  const bool http = minus.starts_with("http://");
  if (!https && !http) return "La dirección del cloud debe empezar por https://.";
  const std::string_view resto = std::string_view(minus).substr(https ? 8 : 7);
  // The authority ends at the first slash, question mark or hash: "host:8443/x" leaves
  // "host:8443", and the host taken from it further down is "host".
  const std::string_view autoridad = resto.substr(0, resto.find_first_of("/?#"));
  // This must come before the host is cut at the colon: in "localhost:1@otro" the cut would give
  // "localhost", although the server is "otro".
  if (autoridad.find('@') != std::string_view::npos)
    return "La dirección del cloud no puede llevar usuario ni contraseña.";
  std::string host;
  // An IPv6 address has colons of its own, so its end is the closing bracket and not the first
  // colon. The brackets stay in the host, the form es_loopback compares with.
  if (autoridad.starts_with('[')) {
    const auto cierre = autoridad.find(']');
    if (cierre == std::string_view::npos) return "La dirección del cloud no es válida.";
    host = std::string(autoridad.substr(0, cierre + 1));
  } else {
    host = std::string(autoridad.substr(0, autoridad.find(':')));
  }
  if (host.empty() || host == "[]") return "La dirección del cloud no es válida: falta el servidor.";
  if (http && !es_loopback(host))
    return "La dirección del cloud debe empezar por https://: con http:// el token del dispositivo viajaría sin "
           "cifrar. http:// solo se admite hacia este mismo equipo (localhost o 127.0.0.1).";
  return {};
}

http::Response config_backups(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    const backups_nube::Listado listado = backups_nube::listar_backups();
    json backups = json::array();
    for (const backups_nube::Backup& b : listado.backups)
      backups.push_back({{"fichero", b.fichero},
                         {"destino", b.destino},
                         {"fecha", core::format_madrid(b.fecha, "%d/%m/%Y %H:%M")},
                         {"tam_mb", mb_txt(b.tam_mb)}});
    std::string aviso_antiguedad;
    // The limit is 93600 seconds, 26 hours, so a daily backup has two hours of slack. Only the
    // first entry is looked at, which relies on the list coming newest first; the test for an
    // empty list must precede front(). An empty list gives no age warning.
    if (!listado.backups.empty() &&
        core::Instant::now() - listado.backups.front().fecha > std::chrono::seconds(ANTIGUEDAD_MAXIMA_BACKUP_SEG))
      aviso_antiguedad = MSG_BACKUP_ANTIGUO;
    json contexto = {{"titulo", "Backup Nube"},
                     {"ajustes_nav", ajustes_nav(request, "config_backups")},
                     {"backups", std::move(backups)},
                     {"avisos", listado.avisos},
                     {"aviso_antiguedad", aviso_antiguedad},
                     {"taller", {{"id", taller.id.get().str()}, {"nombre_comercial", taller.nombre_comercial.get()}}}};
    return render_page(engine, request, kPaginaBackups, std::move(contexto));
  });
}

http::Response config_backup_local(const Engine& engine, http::Request& request) {
  if (!es_escritorio()) return http::Response::redirect(url_inicio(request));
  return con_taller(request, [&](const Taller&) {
    std::string exito, error;
    try {
      const auto f = fuente();
      if (request.method == "POST") {
        const std::string carpeta = core::text::strip(request.form.get("carpeta_externa", ""));
        // A browser sends nothing for an unticked box, so an absent field means false.
        const bool al_cerrar = request.form.get("al_cerrar", "") == "on";
        f->guardar({{"backup", {{"carpeta_externa", carpeta}, {"al_cerrar", al_cerrar}}}});
        exito = MSG_PREFERENCIAS_BACKUP;
      }
    } catch (const std::exception& e) {
      core::log::warning_exc(logger(), "No se pudieron guardar las preferencias de copia", e);
      error = "No se pudieron guardar las preferencias: " + core::log::one_line(e.what());
    }
    // These defaults remain when the file has no "backup" object or cannot be read. The file is
    // read again after a save, in a try of its own, so the form shows what is stored even when the
    // save failed.
    json pref = {{"carpeta_externa", ""}, {"al_cerrar", false}};
    try {
      const ordered_json cfg = fuente()->cargar();
      if (cfg.contains("backup") && cfg["backup"].is_object()) {
        pref["carpeta_externa"] = texto_de(cfg["backup"], "carpeta_externa");
        // value() gives the default only for a missing key; a stored value that is not a boolean
        // throws and ends in the catch below, with the folder already filled in.
        pref["al_cerrar"] = cfg["backup"].value("al_cerrar", false);
      }
    } catch (const std::exception& e) {
      core::log::warning_exc(logger(), "No se pudo leer el fichero de instalación", e);
    }
    json contexto = {{"titulo", "Copia de seguridad"},
                     {"ajustes_nav", ajustes_nav(request, "config_backup_local")},
                     {"pref", std::move(pref)},
                     {"copias", copias_locales()},
                     {"exito", exito},
                     {"error", error},
                     {"accion_url", url_o(request, "vel_ui:config_backup_local", "/config/backup-local/")},
                     {"csrf_token", core::middleware::csrf_token(request)}};
    return render_page(engine, request, kPaginaBackupLocal, std::move(contexto));
  });
}

http::Response config_conexion(const Engine& engine, http::Request& request) {
  if (!es_escritorio()) return http::Response::redirect(url_inicio(request));
  return con_taller(request, [&](const Taller&) {
    // The environment this process is running with, which may differ from the one saved in the
    // file until the next start.
    const std::string sesion = core::settings().str("VEL_ENTORNO", "produccion");
    std::string exito, error;
    bool aviso_reinicio = false;
    ordered_json cfg;
    json enviado = nullptr;  // the typed values, shown again after a refusal
    try {
      const auto f = fuente();
      cfg = f->cargar();
      if (request.method == "POST") {
        const std::string pedido = core::text::strip(request.form.get("entorno", ""));
        // An unknown choice keeps the environment already in the file, so the addresses can still
        // be saved.
        const std::string entorno = es_entorno(pedido) ? pedido : texto_de(cfg, "entorno");
        const std::string url_produccion = core::text::strip(request.form.get("url_produccion", ""));
        const std::string url_sandbox = core::text::strip(request.form.get("url_sandbox", ""));
        // Both addresses must pass before anything is written; the production one is checked first
        // and its message wins.
        error = error_url_cloud(url_produccion);
        if (error.empty()) error = error_url_cloud(url_sandbox);
        if (!error.empty()) {
          enviado = {{"entorno", entorno}, {"url_produccion", url_produccion}, {"url_sandbox", url_sandbox}};
        } else {
          cfg = f->guardar({{"entorno", entorno},
                            {"clouds", {{"produccion", url_produccion}, {"sandbox", url_sandbox}}}});
          // The synchronisation worker reads the address at every pass.
          const ordered_json& clouds = cfg.contains("clouds") ? cfg["clouds"] : ordered_json::object();
          // The address handed over is that of the running session, not of the environment just
          // chosen. With a session in "produccion" and "sandbox" chosen, the worker gets the
          // production address and the page shows the restart notice in place of the success text.
          core::set_sync_remote_url(texto_de(clouds, sesion));
          if (texto_de(cfg, "entorno") != sesion)
            aviso_reinicio = true;
          else
            exito = MSG_CONEXION_GUARDADA;
        }
      }
    } catch (const std::exception& e) {
      core::log::warning_exc(logger(), "No se pudo guardar la conexión", e);
      error = "No se pudo guardar la conexión: " + core::log::one_line(e.what());
    }
    // If loading failed, cfg is still null: contains() answers false on it and texto_de gives "",
    // so the page is drawn with empty addresses and the session's environment.
    const ordered_json clouds = cfg.contains("clouds") ? cfg["clouds"] : ordered_json::object();
    json vista = {{"entorno", texto_de(cfg, "entorno").empty() ? sesion : texto_de(cfg, "entorno")},
                  {"url_produccion", texto_de(clouds, "produccion")},
                  {"url_sandbox", texto_de(clouds, "sandbox")}};
    // After a refusal the typed values replace the stored ones, so the user can correct them; this
    // must come before the options below, whose selection is read from vista.
    if (enviado.is_object()) vista = enviado;
    json entornos = json::array();
    for (const auto& [codigo, etiqueta] : kEntornos)
      entornos.push_back({{"value", std::string(codigo)},
                          {"label", std::string(etiqueta)},
                          {"selected", vista["entorno"] == std::string(codigo)}});
    // The device token is linked by the synchronisation screens' own action.
    const std::string token_url = url_o(request, "vel_ui:sync_token_guardar", "");
    json contexto = {{"titulo", "Conexión al cloud"},
                     {"ajustes_nav", ajustes_nav(request, "config_conexion")},
                     {"cfg", std::move(vista)},
                     {"entornos", std::move(entornos)},
                     {"entorno_sesion", sesion},
                     {"etiqueta_sesion", etiqueta_entorno(sesion)},
                     {"data_dir", core::settings().str("DATA_DIR")},
                     {"aviso_reinicio", aviso_reinicio},
                     {"exito", exito},
                     {"error", error},
                     {"token_url", token_url},
                     {"accion_url", url_o(request, "vel_ui:config_conexion", "/config/conexion/")},
                     {"csrf_token", core::middleware::csrf_token(request)}};
    return render_page(engine, request, kPaginaConexion, std::move(contexto));
  });
}

}  // namespace vel::ui
