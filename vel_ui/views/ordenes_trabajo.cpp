/*
 * Serves the work sections of a repair order's page: tasks, technical report with priority,
 * photos, notes and appointments. A handler enters the request's workshop through con_taller,
 * loads the order or answers 404, applies the change when the request allows it, and hands over to
 * seccion, which builds the context and renders the section's fragment. The context is built after
 * the write, so the fragment lists rows as they now stand in the database. The full page gets the
 * same keys through anadir_contexto_trabajo, which runs the same builders into one shared object.
 * Changes go through guardar or soft_delete, and new rows take their workshop from the order.
 */
#include "vel_ui/views/ordenes_trabajo.h"

#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/cliente.h"
#include "vel_ui/forms/nucleo.h"
#include "vel_ui/permisos.h"
#include "vel_ui/views/utilidades.h"

namespace vel::ui {

namespace http = core::http;
using domain::Cita;
using domain::FotoOrden;
using domain::NotaOrden;
using domain::OrdenReparacion;
using domain::TareaOrden;
using nlohmann::json;

namespace {

// Each template expects the keys of one context builder, so a handler must pass it to seccion
// together with the matching Seccion value.
constexpr std::string_view kTareas = "vel_ui/taller/_tareas_section.html";
constexpr std::string_view kInforme = "vel_ui/taller/_informe_section.html";
constexpr std::string_view kFotos = "vel_ui/taller/_fotos_section.html";
constexpr std::string_view kNotas = "vel_ui/taller/_notas_section.html";
constexpr std::string_view kCitas = "vel_ui/taller/_citas_or_section.html";

// Longer texts are cut to this length before saving, not refused.
constexpr std::size_t kDescripcionMax = 200;  // tasks and appointments

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.ordenes_trabajo"); }

// ------------------------------------------------------------ request values

// A posted text with surrounding blanks removed. NUL characters never come
// from a page and PostgreSQL cannot store them, so they are dropped.
std::string texto_posteado(const http::Request& request, std::string_view campo) {
  std::string valor = core::text::strip(request.form.get(campo, ""));
  // Runs before the callers test for emptiness, so a text made up of NULs alone counts as empty
  // and adds no task or note.
  std::erase(valor, '\0');
  return valor;
}

// Guards the writes: the action routes also accept GET, which must leave the data as it is.
bool es_post(const http::Request& request) { return request.method == "POST"; }

// The address of a route of this screen family; the fixed path when the
// configuration does not mount it.
std::string url_de(const http::Request& request, std::string_view nombre,
                   const std::vector<std::pair<std::string, std::string>>& params, std::string fallback) {
  // Route names are registered without a prefix; the lookup needs the "vel_ui:" namespace, so
  // callers pass the bare name, such as "orden_notas".
  return url_o(request, "vel_ui:" + std::string(nombre), params, fallback);
}

// The address of an action on one child row of an order. `clave` must be the parameter name used
// in the route pattern (tid, fid or nid), while `tramo` and `accion` only shape the fallback path.
std::string url_hijo(const http::Request& request, std::string_view nombre, std::string_view clave,
                     const core::Uuid& orden, const core::Uuid& hijo, std::string_view tramo,
                     std::string_view accion) {
  // With tramo "tarea" and accion "toggle" the fallback is /ordenes/<order id>/tarea/<task
  // id>/toggle/, the same shape as the registered route.
  return url_de(request, nombre, {{"pk", orden.str()}, {std::string(clave), hijo.str()}},
                "/ordenes/" + orden.str() + "/" + std::string(tramo) + "/" + hijo.str() + "/" + std::string(accion) +
                    "/");
}

// ------------------------------------------------------------------ records

OrdenReparacion orden_de(const http::Request& request) {
  // Handlers call this before looking at the method, so an unknown order is a 404 for GET and POST
  // alike.
  return obtener_o_404<OrdenReparacion>(param_uuid(request, "pk"));
}

// The live child of the order named by the route parameter, else 404 (the
// children are read through objects(), so another workshop's id is 404 too).
template <class T>
T hijo_de(const OrdenReparacion& orden, const http::Request& request, std::string_view parametro) {
  // The filter on the order comes first, so the id of a child belonging to a different order is
  // not found, even within the same workshop.
  return obtener_o_404<T>(T::objects().filter({{"orden_reparacion", orden.id.get()}}),
                          param_uuid(request, parametro));
}

// The next position among the order's live rows of T: the highest plus one,
// 1 for the first.
template <class T>
std::int64_t siguiente_posicion(const OrdenReparacion& orden) {
  // With live positions 1, 2 and 5 the maximum is 5 and the new row gets 6; gaps left by deleted
  // rows are not filled. With no live rows the maximum is null, which must be tested before
  // reading it as an integer. Lists sort by creado_en after orden, so rows sharing a position
  // still have an order.
  const core::orm::Value maximo = T::objects().filter({{"orden_reparacion", orden.id.get()}}).max("orden");
  return maximo.is_null() ? 1 : maximo.as<std::int64_t>() + 1;
}

// Saves inside a savepoint of the request's transaction, so a failed write
// undoes only itself.
template <class T>
void guardar(T& registro, const core::orm::SaveOptions& opciones = {}) {
  // The alias is looked up from the model and the write operation, so the savepoint opens on the
  // database that the registry gives for writes of T. It must stay in scope until save has
  // returned or thrown.
  core::db::Atomic punto(core::db::alias_for(T::model_meta().label, core::db::Operation::write));
  registro.save(opciones);
}

// ------------------------------------------------------------------ context

json choices_json(const core::orm::Choices& choices, std::string_view elegido, const char* marca) {
  // Turns a choice list into option objects for a select. `marca` names the boolean key, because
  // the templates use "seleccionada" for priorities and "seleccionado" for reasons; when `elegido`
  // matches no value, no option is marked.
  json out = json::array();
  for (const auto& item : choices.items())
    out.push_back({{"valor", item.value}, {"etiqueta", item.label}, {marca, item.value == elegido}});
  return out;
}

// Writes the order's values, the lock state and the action addresses that the sections share. The
// values come from the object in memory, so a handler that changes the order must pass that same
// object on for the new values to show.
void contexto_orden(json& contexto, const OrdenReparacion& orden, const http::Request& request) {
  // The full page may already have put its own "orden" object here; its other keys are kept and
  // only those set below are added or replaced. A section's context starts empty and gets a new
  // object.
  if (!contexto.contains("orden") || !contexto["orden"].is_object()) contexto["orden"] = json::object();
  json& o = contexto["orden"];
  o["id"] = orden.id.get().str();
  o["numero"] = orden.numero.get();
  o["informe_tecnico"] = orden.informe_tecnico.get();
  o["prioridad"] = orden.prioridad.get();
  o["prioridad_etiqueta"] = domain::PrioridadOrden::choices().label(orden.prioridad.get());
  // The same test guards the writes in the handlers, so the page and the actions agree on whether
  // the order is locked.
  const bool editable = _or_editable(orden);
  contexto["editable"] = editable;
  // Null while the order is editable, so a template can test this key alone. The state label is
  // lower-cased because it stands in the middle of the sentence.
  contexto["aviso_bloqueo"] =
      editable ? json(nullptr)
               : json("La orden está " + core::text::lower(domain::EstadoOR::choices().label(orden.estado.get())) +
                      " y ya no admite cambios.");
  const std::string pk = orden.id.get().str();
  const std::string base = "/ordenes/" + pk + "/";
  // Each fallback repeats the path registered in rutas_ordenes_trabajo; a changed route must be
  // changed here as well.
  contexto["urls_trabajo"] = {
      {"tarea_nueva", url_de(request, "orden_tarea_nueva", {{"pk", pk}}, base + "tarea/nueva/")},
      {"informe", url_de(request, "orden_informe", {{"pk", pk}}, base + "informe/")},
      {"foto_subir", url_de(request, "orden_foto_subir", {{"pk", pk}}, base + "foto/subir/")},
      {"notas", url_de(request, "orden_notas", {{"pk", pk}}, base + "notas/")},
      {"nota_nueva", url_de(request, "orden_nota_nueva", {{"pk", pk}}, base + "nota/nueva/")},
      {"citas", url_de(request, "orden_citas", {{"pk", pk}}, base + "citas/")},
      {"cita_nueva", url_de(request, "orden_cita_nueva", {{"pk", pk}}, base + "cita/nueva/")},
      {"agenda", url_o(request, "vel_ui:agenda", "/agenda/")},
  };
}

// Lists the order's live tasks by position and counts the finished ones in the same pass, so list
// and progress come from one query.
void contexto_tareas(json& contexto, const OrdenReparacion& orden, const http::Request& request) {
  json tareas = json::array();
  int hechas = 0;
  for (const TareaOrden& t :
       TareaOrden::objects().filter({{"orden_reparacion", orden.id.get()}}).order_by({"orden", "creado_en"}).all()) {
    hechas += t.hecha.get() ? 1 : 0;
    tareas.push_back({{"id", t.id.get().str()},
                      {"descripcion", t.descripcion.get()},
                      {"hecha", t.hecha.get()},
                      {"orden", t.orden.get()},
                      {"url_toggle", url_hijo(request, "orden_tarea_toggle", "tid", orden.id.get(), t.id.get(),
                                              "tarea", "toggle")},
                      {"url_borrar", url_hijo(request, "orden_tarea_borrar", "tid", orden.id.get(), t.id.get(),
                                              "tarea", "borrar")}});
  }
  // The totals and the progress text read `tareas`, so they must be set before the list is moved
  // into the context at the end.
  contexto["tareas_total"] = tareas.size();
  contexto["tareas_hechas"] = hechas;
  // Three tasks with two done give "2 de 3 hechas"; an order without tasks gives null instead of
  // "0 de 0 hechas".
  contexto["progreso_tareas"] =
      tareas.empty() ? json(nullptr)
                     : json(std::to_string(hechas) + " de " + std::to_string(tareas.size()) + " hechas");
  contexto["tareas"] = std::move(tareas);
}

// Only the priority options are added here; the report text and the current priority already come
// from contexto_orden.
void contexto_informe(json& contexto, const OrdenReparacion& orden) {
  contexto["prioridades"] = choices_json(domain::PrioridadOrden::choices(), orden.prioridad.get(), "seleccionada");
}

// The storage's address of a stored photo; '' when it cannot give one (the
// gallery then shows the caption without the picture).
std::string url_fichero(const std::string& nombre) {
  // A row without a file name gives an empty address without asking the storage, and so logs no
  // warning.
  if (nombre.empty()) return {};
  try {
    return core::storage::default_storage()->url(nombre);
  } catch (const std::exception& e) {
    // The failure is logged and swallowed so that one photo without an address does not stop the
    // whole section from rendering.
    core::log::warning_exc(logger(), "Foto de orden '" + nombre + "' sin dirección", e);
    return {};
  }
}

void contexto_fotos(json& contexto, const OrdenReparacion& orden, const http::Request& request) {
  json fotos = json::array();
  for (const FotoOrden& f :
       FotoOrden::objects().filter({{"orden_reparacion", orden.id.get()}}).order_by({"orden", "creado_en"}).all()) {
    fotos.push_back({{"id", f.id.get().str()},
                     {"descripcion", f.descripcion.get()},
                     {"url", url_fichero(f.imagen.get())},
                     {"url_borrar",
                      url_hijo(request, "orden_foto_borrar", "fid", orden.id.get(), f.id.get(), "foto", "borrar")}});
  }
  contexto["fotos"] = std::move(fotos);
}

void contexto_notas(json& contexto, const OrdenReparacion& orden, const http::Request& request) {
  json notas = json::array();
  // Newest first; the id (UUIDv7, time-ordered) breaks ties of the stamp.
  for (const NotaOrden& n :
       NotaOrden::objects().filter({{"orden_reparacion", orden.id.get()}}).order_by({"-creado_en", "-id"}).all()) {
    // The stamp is turned into Madrid local time for display; sorting was done by the query on the
    // stored value, not on this text.
    notas.push_back({{"id", n.id.get().str()},
                     {"texto", n.texto.get()},
                     {"fecha", core::format_madrid(n.creado_en.get(), "%d/%m/%Y %H:%M")},
                     {"url_borrar",
                      url_hijo(request, "orden_nota_borrar", "nid", orden.id.get(), n.id.get(), "nota", "borrar")}});
  }
  contexto["notas"] = std::move(notas);
}

// Lists the appointments of the order's vehicle, not just those booked from this order, and adds
// the reasons and today's date for the booking form.
void contexto_citas(json& contexto, const OrdenReparacion& orden) {
  std::vector<Cita> citas;
  // An order without a vehicle keeps the list empty; no query is made, so appointments without a
  // vehicle are not picked up by mistake.
  if (orden.vehiculo.has_value()) citas = Cita::objects().filter({{"vehiculo", orden.vehiculo.id()}}).all();
  // Latest date first and, within a date, latest hour first; an appointment
  // without an hour after those with one (the same on both engines, whose
  // orders of nulls differ).
  std::stable_sort(citas.begin(), citas.end(), [](const Cita& a, const Cita& b) {
    // For example, 10 March without an hour, 10 March at 09:00 and 12 March at 08:00 come out as
    // 12 March 08:00, 10 March 09:00, 10 March without an hour.
    if (a.fecha.get() != b.fecha.get()) return a.fecha.get() > b.fecha.get();
    const auto& ha = a.hora.get();
    const auto& hb = b.hora.get();
    // When just one of the two has an hour, that one goes first. Past this line both have one or
    // neither has.
    if (ha.has_value() != hb.has_value()) return ha.has_value();
    // Two appointments without an hour compare as equal, as the sort requires, and keep the order
    // in which they were read; the test also prevents reading an empty hour.
    return ha.has_value() && *ha > *hb;
  });
  // The customers of the listed appointments, read once each.
  std::map<core::Uuid, std::string> clientes;
  for (const Cita& c : citas) {
    if (!c.cliente.has_value() || clientes.contains(c.cliente.id())) continue;
    const std::optional<domain::Cliente> cliente =
        domain::Cliente::todos().filter({{"pk", c.cliente.id()}}).first();
    // A customer that is not found is stored with an empty name, so its id counts as read and is
    // not queried again for the next appointment.
    clientes.emplace(c.cliente.id(), cliente ? cliente->str() : std::string());
  }
  json lista = json::array();
  for (const Cita& c : citas) {
    // The loop above has entered every customer id of the list, so this lookup finds an existing
    // entry and does not create one.
    const std::string cliente = c.cliente.has_value() ? clientes[c.cliente.id()] : std::string();
    lista.push_back({{"id", c.id.get().str()},
                     {"fecha", c.fecha.get().iso()},
                     {"fecha_texto", c.fecha.get().dmy_slash()},
                     {"hora", c.hora.get() ? json(c.hora.get()->hm()) : json(nullptr)},
                     {"motivo", c.motivo.get()},
                     {"motivo_etiqueta", domain::MotivoCita::choices().label(c.motivo.get())},
                     {"estado", c.estado.get()},
                     {"estado_etiqueta", domain::EstadoCita::choices().label(c.estado.get())},
                     {"descripcion", c.descripcion.get()},
                     {"cliente", cliente},
                     {"otro_cliente", c.cliente.get() != orden.cliente.get()}});
  }
  // Kept under "citas_or", apart from the other lists, since the full page holds all sections in
  // one object.
  contexto["citas_or"] = std::move(lista);
  // The form opens with the reason `otro` selected.
  contexto["motivos_cita"] = choices_json(domain::MotivoCita::choices(), domain::MotivoCita::otro, "seleccionado");
  contexto["hoy"] = core::today_local().iso();
}

// Picks the context builder in contexto_seccion. A new section needs a value here, a case there
// and its own template.
enum class Seccion { tareas, informe, fotos, notas, citas };

// The context of one section: the order's keys, the section's own keys and
// the CSRF token of its forms.
json contexto_seccion(Seccion seccion, const OrdenReparacion& orden, http::Request& request) {
  json contexto = json::object();
  contexto_orden(contexto, orden, request);
  switch (seccion) {
    case Seccion::tareas: contexto_tareas(contexto, orden, request); break;
    case Seccion::informe: contexto_informe(contexto, orden); break;
    case Seccion::fotos: contexto_fotos(contexto, orden, request); break;
    case Seccion::notas: contexto_notas(contexto, orden, request); break;
    case Seccion::citas: contexto_citas(contexto, orden); break;
  }
  // Needed in each fragment because its forms replace those on the page and must be able to post
  // again.
  contexto["csrf_token"] = core::middleware::csrf_token(request);
  return contexto;
}

// The common ending of the handlers: builds the context of one section, adds the handler's own
// keys and renders the template. Call it after the write, since the rows are read here.
http::Response seccion(const Engine& engine, http::Request& request, Seccion cual, std::string_view plantilla,
                       const OrdenReparacion& orden, json extra = json::object()) {
  json contexto = contexto_seccion(cual, orden, request);
  // Merged last, so a key in `extra`, such as "error" or "guardado", wins over a builder's key of
  // the same name.
  contexto.update(extra);
  return render_fragmento(engine, request, plantilla, std::move(contexto));
}

// ------------------------------------------------------------------- photos

// 32 random lower-case hexadecimal characters.
std::string nombre_aleatorio() {
  unsigned char bytes[16];
  // Failure stops the upload with an exception; there is no fallback to a weaker source that might
  // repeat a name.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No se pudo obtener aleatoriedad segura");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // The high half of the byte goes first, then the low half: 0x3f adds "3" and then "f", so 16
    // bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// The photo folder of this month ("ordenes/fotos/2026/03/").
std::string carpeta_fotos() {
  // The date is read once, so year and month belong to the same day even when the call falls at
  // midnight.
  const core::Date hoy = core::today_local();
  std::string carpeta(CARPETA_FOTOS_ORDEN);
  // Replaces the first occurrence of a marker and leaves the folder as it is when the marker is
  // absent.
  const auto reemplazar = [&carpeta](std::string_view marca, const std::string& valor) {
    if (const auto p = carpeta.find(marca); p != std::string::npos) carpeta.replace(p, marca.size(), valor);
  };
  const std::string mes = std::to_string(hoy.month());
  reemplazar("%Y", std::to_string(hoy.year()));
  // The month is padded to two digits, so March gives "03" and December "12".
  reemplazar("%m", mes.size() == 1 ? "0" + mes : mes);
  return carpeta;
}

}  // namespace

// ------------------------------------------------------------------- context

void anadir_contexto_trabajo(json& contexto, const OrdenReparacion& orden, const domain::Taller& taller,
                             http::Request& request) {
  (void)taller;  // the sections read through the current workshop
  // All sections write into the same object, so their key names must stay distinct. The page needs
  // every builder, while a fragment runs just its own.
  contexto_orden(contexto, orden, request);
  contexto_tareas(contexto, orden, request);
  contexto_informe(contexto, orden);
  contexto_fotos(contexto, orden, request);
  contexto_notas(contexto, orden, request);
  contexto_citas(contexto, orden);
  contexto["csrf_token"] = core::middleware::csrf_token(request);
}

// --------------------------------------------------------------------- tasks

http::Response orden_tarea_nueva(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = orden_de(request);
    if (es_post(request) && _or_editable(orden)) {
      const std::string descripcion = core::text::cut(texto_posteado(request, "descripcion"), kDescripcionMax);
      // An empty description adds nothing and reports no error; the section comes back with the
      // list as it was.
      if (!descripcion.empty()) {
        TareaOrden tarea;
        tarea.taller = orden.taller.id();
        tarea.orden_reparacion = orden.id.get();
        tarea.descripcion = descripcion;
        tarea.hecha = false;
        // Places the new task after the existing ones.
        tarea.orden = siguiente_posicion<TareaOrden>(orden);
        guardar(tarea);
      }
    }
    return seccion(engine, request, Seccion::tareas, kTareas, orden);
  });
}

http::Response orden_tarea_toggle(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = orden_de(request);
    // Looked up before the method and lock checks, so a missing task is a 404 even when nothing
    // would be changed.
    TareaOrden tarea = hijo_de<TareaOrden>(orden, request, "tid");
    if (es_post(request) && _or_editable(orden)) {
      // Flips the stored value instead of taking one from the form, so posting twice brings the
      // task back to where it started.
      tarea.hecha = !tarea.hecha.get();
      // Limits the write to the tick and its bookkeeping columns, leaving the description and
      // position alone. The row's stamp and version are named because a restricted save would
      // otherwise leave them out.
      guardar(tarea, {.update_fields = {"hecha", "actualizado_en", "version_fila"}});
    }
    return seccion(engine, request, Seccion::tareas, kTareas, orden);
  });
}

http::Response orden_tarea_borrar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = orden_de(request);
    TareaOrden tarea = hijo_de<TareaOrden>(orden, request, "tid");
    // On a locked order the request is not an error: the task stays and the section shows the lock
    // notice.
    if (es_post(request) && _or_editable(orden)) tarea.soft_delete();
    return seccion(engine, request, Seccion::tareas, kTareas, orden);
  });
}

// -------------------------------------------------------------------- report

http::Response orden_informe(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    // Not const, unlike in the other handlers: the new values are set on this object, which
    // seccion then uses to fill the fragment.
    OrdenReparacion orden = orden_de(request);
    json extra = json::object();
    if (es_post(request) && _or_editable(orden)) {
      // The report is replaced whole and without a length cut; an empty or absent field clears it.
      orden.informe_tecnico = texto_posteado(request, "informe_tecnico");
      const std::string prioridad = core::text::strip(request.form.get("prioridad", ""));
      // An unknown or missing priority keeps the current one and does not prevent the report from
      // being saved.
      if (domain::PrioridadOrden::choices().contains(prioridad)) orden.prioridad = prioridad;
      guardar(orden, {.update_fields = {"informe_tecnico", "prioridad", "actualizado_en", "version_fila"}});
      // Set only after a successful save, so the template can confirm it; a GET or a locked order
      // leaves the key out.
      extra["guardado"] = true;
    }
    return seccion(engine, request, Seccion::informe, kInforme, orden, std::move(extra));
  });
}

// -------------------------------------------------------------------- photos

http::Response orden_foto_subir(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = orden_de(request);
    // The key is present from the start, with null meaning no error, so the early returns and the
    // successful path give the template the same shape.
    json extra = {{"error", nullptr}};
    // Sending no file counts as nothing to do, not as an error, and gives no message.
    if (!es_post(request) || !_or_editable(orden) || request.files.get("imagen") == nullptr)
      return seccion(engine, request, Seccion::fotos, kFotos, orden, std::move(extra));

    FotoOrdenForm form;
    form.bind(request.form, request.files);
    // Null means that the upload gave no usable image. The reason is then looked for in the form's
    // messages for "imagen", with a general text when there is none.
    const imagenes::ImagenEnMemoria* jpeg = form.imagen_optimizada();
    if (jpeg == nullptr) {
      const auto& mensajes = form.errors().messages("imagen");
      extra["error"] = mensajes.empty() ? std::string(MSG_IMAGEN_NO_PROCESABLE) : mensajes.front();
      return seccion(engine, request, Seccion::fotos, kFotos, orden, std::move(extra));
    }

    // The file first, under a name of its own; the row only once the file is
    // stored, and the file goes again when the row cannot be written.
    const auto storage = core::storage::default_storage();
    // The row and the cleanup below both use the name returned by save, not the one requested, so
    // they refer to the file as it was stored.
    const std::string guardado =
        storage->save(carpeta_fotos() + nombre_aleatorio() + ".jpg", jpeg->bytes, jpeg->content_type, 100);
    // Computing the position is inside the block too, so a failure in that query also removes the
    // stored file.
    try {
      FotoOrden foto;
      foto.taller = orden.taller.id();
      foto.orden_reparacion = orden.id.get();
      foto.imagen = guardado;
      foto.descripcion = form.cleaned("descripcion").is_null() ? std::string()
                                                                : form.cleaned("descripcion").as<std::string>();
      foto.orden = siguiente_posicion<FotoOrden>(orden);
      guardar(foto);
    } catch (...) {
      try {
        storage->remove(guardado);
      } catch (const std::exception& e) {
        // A failed removal is only logged, so it cannot hide the error that stopped the row from
        // being written.
        core::log::warning_exc(logger(), "No se pudo retirar la foto '" + guardado + "'", e);
      }
      // The inner handler has ended by now, so this rethrows the error from writing the row, not
      // one from removing the file.
      throw;
    }
    return seccion(engine, request, Seccion::fotos, kFotos, orden, std::move(extra));
  });
}

http::Response orden_foto_borrar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = orden_de(request);
    FotoOrden foto = hijo_de<FotoOrden>(orden, request, "fid");
    // A tombstone: the file stays for the other nodes and the history.
    if (es_post(request) && _or_editable(orden)) foto.soft_delete();
    return seccion(engine, request, Seccion::fotos, kFotos, orden, {{"error", nullptr}});
  });
}

// --------------------------------------------------------------------- notes

http::Response orden_notas(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return seccion(engine, request, Seccion::notas, kNotas, orden_de(request));
  });
}

http::Response orden_nota_nueva(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = orden_de(request);
    if (es_post(request) && _or_editable(orden)) {
      const std::string texto = texto_posteado(request, "texto");
      // A note without text is ignored silently; unlike a task's description, the text is not cut.
      if (!texto.empty()) {
        NotaOrden nota;
        nota.taller = orden.taller.id();
        nota.orden_reparacion = orden.id.get();
        nota.texto = texto;
        // Notes have no position to set, as they are listed by creation time.
        guardar(nota);
      }
    }
    return seccion(engine, request, Seccion::notas, kNotas, orden);
  });
}

http::Response orden_nota_borrar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = orden_de(request);
    // The note must belong to this order and still be live, so deleting it a second time answers
    // 404.
    NotaOrden nota = hijo_de<NotaOrden>(orden, request, "nid");
    if (es_post(request) && _or_editable(orden)) nota.soft_delete();
    return seccion(engine, request, Seccion::notas, kNotas, orden);
  });
}

// -------------------------------------------------------------- appointments

http::Response orden_citas(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return seccion(engine, request, Seccion::citas, kCitas, orden_de(request));
  });
}

// Books a pending appointment without an hour for the order's customer and
// vehicle; the workshop confirms it later in the agenda. Works on a locked
// order too.
http::Response orden_cita_nueva(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = orden_de(request);
    json extra = json::object();
    if (es_post(request)) {
      // An empty or unreadable date gives no value and is handled below together with an unknown
      // reason.
      const std::optional<core::Date> fecha = core::Date::parse_iso(core::text::strip(request.form.get("fecha", "")));
      const std::string motivo = core::text::strip(request.form.get("motivo", ""));
      if (!fecha || !domain::MotivoCita::choices().contains(motivo)) {
        // One message covers both fields; nothing is saved and the section is shown again with it.
        extra["error_cita"] = "Indica una fecha válida y un motivo de la lista.";
      } else {
        Cita cita;
        cita.taller = orden.taller.id();
        cita.cliente = orden.cliente.get();
        cita.vehiculo = orden.vehiculo.get();
        // Past dates are accepted as well: the check above asks only for a readable date.
        cita.fecha = *fecha;
        cita.hora = std::nullopt;
        cita.motivo = motivo;
        cita.estado = std::string(domain::EstadoCita::pendiente);
        cita.origen = std::string(domain::OrigenCita::taller);
        // Optional, unlike a task's description: an empty text is stored as it is.
        cita.descripcion = core::text::cut(texto_posteado(request, "descripcion"), kDescripcionMax);
        guardar(cita);
      }
    }
    return seccion(engine, request, Seccion::citas, kCitas, orden, std::move(extra));
  });
}

// -------------------------------------------------------------------- routes

void rutas_ordenes_trabajo(Pantallas& p) {
  // The actions answer a GET with their section unchanged.
  const std::vector<std::string> accion = {"GET", "POST"};
  // The names must match those passed to url_de and url_hijo, and the parameters those read by
  // orden_de and hijo_de: pk for the order, and tid, fid or nid for the child.
  p.add("ordenes/<uuid:pk>/tarea/nueva/", "orden_tarea_nueva", TODO_STAFF, accion, orden_tarea_nueva);
  p.add("ordenes/<uuid:pk>/tarea/<uuid:tid>/toggle/", "orden_tarea_toggle", TODO_STAFF, accion, orden_tarea_toggle);
  p.add("ordenes/<uuid:pk>/tarea/<uuid:tid>/borrar/", "orden_tarea_borrar", TODO_STAFF, accion, orden_tarea_borrar);
  p.add("ordenes/<uuid:pk>/informe/", "orden_informe", TODO_STAFF, accion, orden_informe);
  p.add("ordenes/<uuid:pk>/foto/subir/", "orden_foto_subir", TODO_STAFF, accion, orden_foto_subir);
  p.add("ordenes/<uuid:pk>/foto/<uuid:fid>/borrar/", "orden_foto_borrar", TODO_STAFF, accion, orden_foto_borrar);
  // A plain read of the section, so only GET is registered, as for the appointments below; the
  // writes have routes of their own.
  p.add("ordenes/<uuid:pk>/notas/", "orden_notas", TODO_STAFF, {"GET"}, orden_notas);
  p.add("ordenes/<uuid:pk>/nota/nueva/", "orden_nota_nueva", TODO_STAFF, accion, orden_nota_nueva);
  p.add("ordenes/<uuid:pk>/nota/<uuid:nid>/borrar/", "orden_nota_borrar", TODO_STAFF, accion, orden_nota_borrar);
  p.add("ordenes/<uuid:pk>/citas/", "orden_citas", TODO_STAFF, {"GET"}, orden_citas);
  p.add("ordenes/<uuid:pk>/cita/nueva/", "orden_cita_nueva", TODO_STAFF, accion, orden_cita_nueva);
}

}  // namespace vel::ui
