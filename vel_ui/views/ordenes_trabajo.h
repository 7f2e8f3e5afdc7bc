#pragma once
// The work sections of the repair-order page: the task checklist, the
// technical report with the order's priority, the photo gallery, the
// internal notes and the appointments of the order's vehicle.
//
//   orden_tarea_nueva    POST ordenes/<pk>/tarea/nueva/               _tareas_section.html
//   orden_tarea_toggle   POST ordenes/<pk>/tarea/<tid>/toggle/        _tareas_section.html
//   orden_tarea_borrar   POST ordenes/<pk>/tarea/<tid>/borrar/        _tareas_section.html
//   orden_informe        POST ordenes/<pk>/informe/                   _informe_section.html
//   orden_foto_subir     POST ordenes/<pk>/foto/subir/ (multipart)    _fotos_section.html
//   orden_foto_borrar    POST ordenes/<pk>/foto/<fid>/borrar/         _fotos_section.html
//   orden_notas          GET  ordenes/<pk>/notas/                     _notas_section.html
//   orden_nota_nueva     POST ordenes/<pk>/nota/nueva/                _notas_section.html
//   orden_nota_borrar    POST ordenes/<pk>/nota/<nid>/borrar/         _notas_section.html
//   orden_citas          GET  ordenes/<pk>/citas/                     _citas_or_section.html
//   orden_cita_nueva     POST ordenes/<pk>/cita/nueva/                _citas_or_section.html
//
// Every view is open to all staff, works on the request's workshop inside
// usar_taller (none: to the home page) and answers its section fragment,
// whose root <section id="seccion-..."> the section's own htmx actions
// replace. The order must be a live order of the workshop, and a routed
// task, photo or note a live child of that order, else 404. A GET on an
// action, and any action on an invoiced or annulled order (_or_editable
// false), answers the section unchanged; booking an appointment is the one
// action that works on a locked order too.
#include <nlohmann/json.hpp>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/taller.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Folder of the order photos; %Y and %m are the year and month of the upload.
inline constexpr std::string_view CARPETA_FOTOS_ORDEN = "ordenes/fotos/%Y/%m/";

core::http::Response orden_tarea_nueva(const Engine& engine, core::http::Request& request);
core::http::Response orden_tarea_toggle(const Engine& engine, core::http::Request& request);
core::http::Response orden_tarea_borrar(const Engine& engine, core::http::Request& request);
core::http::Response orden_informe(const Engine& engine, core::http::Request& request);
core::http::Response orden_foto_subir(const Engine& engine, core::http::Request& request);
core::http::Response orden_foto_borrar(const Engine& engine, core::http::Request& request);
core::http::Response orden_notas(const Engine& engine, core::http::Request& request);
core::http::Response orden_nota_nueva(const Engine& engine, core::http::Request& request);
core::http::Response orden_nota_borrar(const Engine& engine, core::http::Request& request);
core::http::Response orden_citas(const Engine& engine, core::http::Request& request);
core::http::Response orden_cita_nueva(const Engine& engine, core::http::Request& request);

// Adds to the context of the order page everything the five sections show,
// built by the same code as the sections' own answers:
//   orden        (merged into an existing object) id, numero, informe_tecnico,
//                prioridad, prioridad_etiqueta
//   editable     _or_editable(orden); aviso_bloqueo, the lock's text or null
//   tareas       live tasks by position: id, descripcion, hecha, orden,
//                url_toggle, url_borrar; tareas_hechas, tareas_total,
//                progreso_tareas ("2 de 3 hechas", null without tasks)
//   prioridades  the PrioridadOrden choices: valor, etiqueta, seleccionada
//   fotos        live photos by position, then creation: id, descripcion,
//                url (the storage's address, '' when it has none), url_borrar
//   notas        live notes newest first: id, texto, fecha, url_borrar
//   citas_or     live appointments of the order's vehicle, whoever their
//                customer, latest date first and within a date latest hour
//                first (no hour last): id, fecha, fecha_texto, hora, motivo,
//                motivo_etiqueta, estado, estado_etiqueta, descripcion,
//                cliente, otro_cliente
//   motivos_cita the MotivoCita choices: valor, etiqueta, seleccionado
//   hoy          today's local date, "YYYY-MM-DD"
//   urls_trabajo the sections' action addresses and the agenda's
//   csrf_token
// The caller has made `taller` the current workshop (usar_taller).
void anadir_contexto_trabajo(nlohmann::json& contexto, const domain::OrdenReparacion& orden,
                             const domain::Taller& taller, core::http::Request& request);

void rutas_ordenes_trabajo(Pantallas& p);

}  // namespace vel::ui
