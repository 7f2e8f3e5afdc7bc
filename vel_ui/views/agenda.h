#pragma once
// The agenda screens: the month calendar (or the list of the next eight
// weeks) with its reason and state filters, the day detail shown in a modal,
// agenda blocks, appointments booked from the calendar and from a
// customer's card, the state actions, the proposal of another date to a
// customer's request and moving an appointment.
//
//   agenda              GET       /agenda/                          page agenda.html
//   agenda_dia          GET       /agenda/dia/?dia=YYYY-MM-DD       fragment _agenda_dia.html (400 without a day)
//   bloqueo_nuevo       GET POST  /agenda/reservar/                 page bloqueo_form.html, or redirect
//   bloqueo_borrar      GET POST  /bloqueos/<uuid:pk>/borrar/       redirect to the return address
//   agenda_cita_nueva   GET POST  /agenda/cita/nueva/               page agenda_cita_form.html, or redirect
//   cita_nueva          GET POST  /clientes/<uuid:pk>/cita/nueva/   page cita_form.html, or redirect
//   cita_estado         POST      /citas/<uuid:pk>/estado/          redirect to the return address
//   cita_proponer       GET POST  /citas/<uuid:pk>/proponer/        fragment _cita_proponer_form.html, or redirect
//   cita_editar         GET POST  /citas/<uuid:pk>/editar/          page cita_editar.html, or redirect
//
// Every view is open to all staff and works on the request's workshop inside
// usar_taller (none: home); an appointment, block or customer of another
// workshop, a tombstone or a malformed id is 404, and a posted customer of
// another workshop is an invalid choice of the form. Query values that do
// not read (a month 13, a year 99999, 2026-02-30) fall back to the current
// month, no filter or no selected day; a return address that could leave
// the site falls back to "/agenda/".
#include <array>
#include <string>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

inline constexpr std::array<std::string_view, 12> MESES_ES = {"enero",      "febrero", "marzo",     "abril",
                                                              "mayo",       "junio",   "julio",     "agosto",
                                                              "septiembre", "octubre", "noviembre", "diciembre"};
// Weeks start on Monday.
inline constexpr std::array<std::string_view, 7> DIAS_SEMANA_ES = {"Lun", "Mar", "Mié", "Jue", "Vie", "Sáb", "Dom"};

// Days of the list view after today (eight weeks, both ends included).
inline constexpr int DIAS_LISTA_AGENDA = 56;
// Days a block range may span after its first day.
inline constexpr int MAX_DIAS_BLOQUEO = 366;

// A staff state action of an appointment: `accion` (the posted value) moves
// it to `destino` from any state of `origenes`; from any other state it
// changes nothing ("cumplida" and "cancelada" are final).
struct AccionCita {
  std::string_view accion;
  std::string_view destino;
  std::array<std::string_view, 4> origenes;  // '' pads the shorter lists
  std::string_view etiqueta;                 // the button
};
inline constexpr std::array<AccionCita, 3> ACCIONES_CITA = {{
    {"confirmar", "confirmada", {"pendiente", "solicitada", "propuesta", ""}, "Confirmar"},
    {"cumplir", "cumplida", {"confirmada", "", "", ""}, "Marcar cumplida"},
    {"cancelar", "cancelada", {"pendiente", "confirmada", "solicitada", "propuesta"}, "Cancelar"},
}};

inline constexpr std::string_view MSG_BLOQUEO_FECHA_INICIO = "La fecha de inicio es obligatoria.";
inline constexpr std::string_view MSG_BLOQUEO_FIN_ANTERIOR = "La fecha de fin no puede ser anterior a la de inicio.";
inline constexpr std::string_view MSG_BLOQUEO_RANGO_LARGO = "El rango es demasiado largo (máximo un año).";
inline constexpr std::string_view MSG_BLOQUEO_TRAMO =
    "El tramo de horas no es válido (la hora fin debe ser posterior al inicio).";
inline constexpr std::string_view MSG_PROPUESTA_FECHA = "Indica una fecha válida para la propuesta.";
inline constexpr std::string_view MSG_PROPUESTA_HORA = "Hora inválida.";
inline constexpr std::string_view MSG_PROPUESTA_FUERA_DE_HORARIO =
    "La hora no es una franja válida del horario del taller.";
inline constexpr std::string_view MSG_PROPUESTA_OCUPADA =
    "Esa franja ya está ocupada por otra cita o un bloqueo de la agenda.";

// Where an agenda action returns, from `volver`: a path of this site ("/…",
// not "//…", not "/\…", no control characters) unchanged; any other
// non-empty value without a scheme as the agenda's query ("/agenda/?" + it);
// anything else "/agenda/".
std::string _volver_agenda(std::string_view volver);
// The same from the request: the posted `volver`, else the query's.
std::string _volver_agenda(const core::http::Request& request);

core::http::Response agenda(const Engine& engine, core::http::Request& request);
core::http::Response agenda_dia(const Engine& engine, core::http::Request& request);
core::http::Response bloqueo_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response bloqueo_borrar(const Engine& engine, core::http::Request& request);
core::http::Response agenda_cita_nueva(const Engine& engine, core::http::Request& request);
core::http::Response cita_nueva(const Engine& engine, core::http::Request& request);
core::http::Response cita_estado(const Engine& engine, core::http::Request& request);
core::http::Response cita_proponer(const Engine& engine, core::http::Request& request);
core::http::Response cita_editar(const Engine& engine, core::http::Request& request);

void rutas_agenda(Pantallas& p);

}  // namespace vel::ui
