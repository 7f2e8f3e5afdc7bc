#pragma once
// Service reminders: vehicles whose ITV, service or maintenance falls due
// within VENTANA_AVISOS_DIAS days or is overdue. They are derived on every
// request from the vehicles and the maintenance history, never stored; only
// what staff postpone or dismiss is (AvisoSilenciado).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Days ahead a due date starts giving a reminder.
inline constexpr int VENTANA_AVISOS_DIAS = 45;
// The kinds of the kind filter, with the label of their reminders.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> _AVISO_ETIQUETAS = {
    {{"itv", "ITV"}, {"revision", "Revisión"}, {"mantenimiento", "Mantenimiento"}}};
// The term filter; the first is the default.
inline constexpr std::array<std::string_view, 5> _PLAZOS_AVISO = {"todos", "vencidos", "d10", "d30", "descartados"};
// The reasons a reminder is silenced under (a maintenance reminder goes
// with "revision").
inline constexpr std::array<std::string_view, 2> _MOTIVOS_AVISO = {"itv", "revision"};
// The shortcut buttons of postponement, in days.
inline constexpr std::array<int, 2> _POSPONER_DIAS = {7, 30};
// The fragment of each origin of a reminder action.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> _AVISO_FRAGMENTOS = {
    {{"avisos", "vel_ui/taller/_avisos_tabla.html"}, {"inicio", "vel_ui/taller/_avisos_inicio.html"}}};

// One reminder, built in memory.
struct Aviso {
  std::string tipo;      // "itv" or "revision": the appointment and silencing reason
  std::string etiqueta;  // "ITV", "Revisión" or "Mantenimiento"
  domain::Vehiculo vehiculo;
  std::optional<domain::Cliente> cliente;  // the vehicle's customer
  core::Date fecha;                        // the due date
  int dias = 0;                            // fecha - today; negative when overdue
  bool ya_citado = false;                  // an open appointment with that reason exists
};
using _aviso = Aviso;

// A reminder before its vehicle and customer are read.
struct AvisoPendiente {
  core::Uuid vehiculo;
  std::string_view tipo;
  std::string_view etiqueta;
  core::Date fecha;
  int dias = 0;
};

// The reminders of the current workshop on `hoy` (default: today), by due
// date (ties: ITV, then service dates, then maintenance records), the
// silenced ones left out; read from the date columns alone.
std::vector<AvisoPendiente> _avisos_pendientes(std::optional<core::Date> hoy = std::nullopt);

// Those reminders with their vehicle, customer and ya_citado, in one read
// of each kind.
std::vector<Aviso> _leer_avisos(const std::vector<AvisoPendiente>& pendientes);

// The reminders of the current workshop on `hoy`, read in full.
std::vector<Aviso> _calcular_avisos(std::optional<core::Date> hoy = std::nullopt);

// The reminders kept by the kind `tipo`, the term `plazo` and the text `q`
// (customer or plate, ignoring case), in that order.
std::vector<Aviso> _filtrar_avisos(std::vector<Aviso> avisos, std::string_view plazo, std::string_view tipo,
                                   std::string_view q);

// A reminder as the templates show it.
nlohmann::json aviso_json(const core::http::Request& request, const Aviso& aviso, std::string_view origen);

// The reminder actions' answer to a partial-page request: the fragment of
// the posted `origen`, the reminders computed again.
core::http::Response _render_avisos_fragmento(const Engine& engine, core::http::Request& request);

core::http::Response avisos(const Engine& engine, core::http::Request& request);
core::http::Response aviso_crear_cita(const Engine& engine, core::http::Request& request);
core::http::Response aviso_posponer(const Engine& engine, core::http::Request& request);
core::http::Response aviso_descartar(const Engine& engine, core::http::Request& request);
core::http::Response aviso_reactivar(const Engine& engine, core::http::Request& request);

void rutas_avisos(Pantallas& p);

}  // namespace vel::ui
