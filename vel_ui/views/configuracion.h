#pragma once
// The administrator's Settings screens: staff users, sync devices, workshop
// data, appearance, outside services, off-site backups, local backup
// preferences and the cloud connection.
//
//   config_usuarios            GET       /config/usuarios/                       page, users table
//   config_usuario_nuevo       GET,POST  /config/usuarios/nuevo/                 users table
//   config_usuario_password    GET,POST  /config/usuarios/<uuid:pk>/password/
//   config_usuario_toggle      GET,POST  /config/usuarios/<uuid:pk>/toggle/
//   config_dispositivos        GET       /config/dispositivos/                   page, devices table
//   config_dispositivo_nuevo   GET,POST  /config/dispositivos/nuevo/             devices table
//   config_dispositivo_toggle  GET,POST  /config/dispositivos/<uuid:pk>/toggle/
//   config_taller              GET,POST  /config/taller/                         workshop data (multipart)
//   config_apariencia          GET,POST  /config/apariencia/
//   config_apis                GET,POST  /config/apis/                           plate-service user and test
//   config_backups             GET       /config/backups/                        off-site backup list
//   config_backup_local        GET,POST  /config/backup-local/                   desktop only
//   config_conexion            GET,POST  /config/conexion/                       desktop only
//
// All for the administrator alone (requiere_rol(SOLO_ADMIN)), on the
// request's workshop; without one they go to the home page. The table
// actions change data on POST only and always answer the table fragment,
// refusals shown inside it; an id that is not a live profile or device of
// the workshop answers the table with its "not found" text and status 404.
// A generated password or device token appears in that one answer and is
// never stored in clear nor logged.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/templates/engine.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

inline constexpr std::string_view MSG_ROL_NO_VALIDO = "Elige un rol válido.";
inline constexpr std::string_view MSG_USUARIO_NO_ENCONTRADO = "Usuario no encontrado.";
inline constexpr std::string_view MSG_EQUIPO_SIN_NOMBRE = "Ponle un nombre al equipo.";
inline constexpr std::string_view MSG_EQUIPO_NOMBRE_LARGO = "El nombre no puede tener más de 80 caracteres.";
inline constexpr std::string_view MSG_DISPOSITIVO_NO_ENCONTRADO = "Dispositivo no encontrado.";
inline constexpr std::string_view MSG_TALLER_GUARDADO = "Datos del taller guardados correctamente.";
inline constexpr std::string_view MSG_LOGO_NO_VALIDO = "El fichero del logo no es una imagen válida.";
inline constexpr std::string_view MSG_APARIENCIA_GUARDADA = "Apariencia guardada correctamente.";
inline constexpr std::string_view MSG_CREDENCIALES_GUARDADAS = "Credenciales guardadas.";
// The site name of the plate service closes the failure text of its test.
inline constexpr std::string_view SITIO_MATRICULA = "regcheck.org.uk";
inline constexpr std::string_view MSG_PRUEBA_FALLIDA =
    "No se pudo consultar. Revisa el usuario, que el email esté verificado y que queden créditos en tu cuenta de";
inline constexpr std::string_view MSG_BACKUP_ANTIGUO =
    "El último backup tiene más de un día — revisa los logs del servicio backup en Coolify.";
inline constexpr std::int64_t ANTIGUEDAD_MAXIMA_BACKUP_SEG = 93600;
inline constexpr std::string_view MSG_PREFERENCIAS_BACKUP = "Preferencias de copia de seguridad guardadas.";
inline constexpr std::string_view MSG_CONEXION_GUARDADA = "Conexión guardada.";


// The desktop installation file, as the connection and backup screens use
// it: the start-up installs its reader and writer. Values are the file's
// normalised content (keys entorno, clouds, backup, ...).
struct FuenteInstalacion {
  std::function<nlohmann::ordered_json()> cargar;
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json& cambios)> guardar;
};
void registrar_fuente_instalacion(FuenteInstalacion fuente);

// Why a cloud address cannot be stored, "" when it can: only http(s) with a
// host, and plain http only to this machine (localhost, 127.0.0.0/8, ::1),
// since the device token travels with every request. An empty address is
// fine (it unlinks the environment).
std::string error_url_cloud(std::string_view url);

core::http::Response config_usuarios(const Engine& engine, core::http::Request& request);
core::http::Response config_usuario_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response config_usuario_password(const Engine& engine, core::http::Request& request);
core::http::Response config_usuario_toggle(const Engine& engine, core::http::Request& request);
core::http::Response config_dispositivos(const Engine& engine, core::http::Request& request);
core::http::Response config_dispositivo_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response config_dispositivo_toggle(const Engine& engine, core::http::Request& request);
core::http::Response config_taller(const Engine& engine, core::http::Request& request);
core::http::Response config_apariencia(const Engine& engine, core::http::Request& request);
core::http::Response config_apis(const Engine& engine, core::http::Request& request);
core::http::Response config_backups(const Engine& engine, core::http::Request& request);
core::http::Response config_backup_local(const Engine& engine, core::http::Request& request);
core::http::Response config_conexion(const Engine& engine, core::http::Request& request);

// The tabs across the Settings screens (`ajustes_nav`: titulo, url, activa),
// the desktop-only ones only on the desktop.
nlohmann::json ajustes_nav(const core::http::Request& request, std::string_view activa);

void rutas_configuracion(Pantallas& p);

}  // namespace vel::ui
