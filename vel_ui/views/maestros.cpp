/*
 * Serves list, add, edit and delete for three master tables through one set of generic views. Each
 * config_* view passes a key to a _maestro_* view, which finds the descriptor with maestro(),
 * works on the record and form it names, and answers through _maestro_ctx and responder_tabla.
 * Records are handled as orm::Record by field name, so a model entering the registry needs nombre,
 * orden, activo and taller, plus codigo when con_codigo is set. The context is built after a save
 * or delete, so the table that comes back shows the stored rows.
 */
#include "vel_ui/views/maestros.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "vel_core/errors.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/orm/query.h"
#include "vel_core/text.h"
#include "vel_domain/models/base.h"
#include "vel_domain/models/maestros_producto.h"
#include "vel_ui/forms/almacen.h"
#include "vel_ui/templatetags/anchos.h"

namespace vel::ui {

namespace http = core::http;
namespace orm = core::orm;
using nlohmann::json;

namespace {

// responder gets both templates: the whole page, and the table alone for partial-page requests.
constexpr std::string_view kPagina = "vel_ui/taller/config_maestro.html";
constexpr std::string_view kTabla = "vel_ui/taller/_maestro_tabla.html";

// Instantiated once per master so that the registry can hold plain function pointers. M must be
// the type that cfg.modelo() makes: the cast is to a reference, so a record of another type throws
// std::bad_cast instead of filling a form with the wrong fields.
template <class M, class F>
std::unique_ptr<forms::ModelForm> form_de(const orm::Record* instancia, std::optional<core::Uuid> taller) {
  if (instancia == nullptr) return std::make_unique<F>(std::move(taller));
  return std::make_unique<F>(dynamic_cast<const M&>(*instancia), std::move(taller));
}

// A value that is not a string, null included, reads as empty text.
std::string texto(const orm::Value& v) { return v.is<std::string>() ? v.as<std::string>() : std::string(); }

// The address of a URL name (with the row's id when given) in the
// configuration that dispatches the request, else the path it has.
std::string ruta(const http::Request& request, std::string_view nombre, const std::optional<core::Uuid>& pk,
                 std::string fallback) {
  if (pk) return url_o(request, nombre, {{"pk", pk->str()}}, fallback);
  return url_o(request, nombre, fallback);
}

// The key doubles as the path segment: "tipos" gives "/config/tipos/". It has to match the paths
// in rutas_maestros, because the fallback addresses are built from it.
std::string base(const MaestroConfig& cfg) { return "/config/" + std::string(cfg.clave) + "/"; }

// The add form and the edit form can stand on one page with the same field names, and HTML ids
// must be unique. A field "nombre" becomes "id_alta_nombre" in one and "id_edicion_nombre" in the
// other. Call it before contexto_form: ids changed later would not reach the JSON already
// produced.
void prefijar_ids(forms::Form& form, std::string_view prefijo) {
  for (const std::string& nombre : form.field_names())
    form.field(nombre).widget.attrs.set("id", "id_" + std::string(prefijo) + nombre);
}

json contexto_form(forms::Form& form) {
  json ctx = form.as_context();
  tags::con_clase_ancho(ctx);
  return ctx;
}

// Carries the record's refusal over to the form so that the page can show it. A message stays with
// its field when the form has that field; one for the whole record, or for a field the form lacks,
// goes under the empty name, so no message is lost.
void anotar(forms::Form& form, const core::ValidationError& e) {
  for (const std::string& campo : e.fields()) {
    const bool propio = campo != core::ValidationError::kNonField && form.has_field(campo);
    for (const std::string& mensaje : e.messages(campo)) form.add_error(propio ? campo : "", mensaje);
  }
}

core::Uuid id_de(const orm::Record& r) { return r.pk_value().as<core::Uuid>(); }

// The live row of the current workshop with the routed id, else 404.
std::unique_ptr<orm::Record> fila_o_404(const MaestroConfig& cfg, const http::Request& request) {
  // The filter names only the id. The limits to the workshop and to live rows come from objects(),
  // so this must run inside con_taller.
  std::unique_ptr<orm::Record> fila =
      orm::QuerySet::objects(cfg.modelo()).filter({{"pk", param_uuid(request)}}).first();
  if (!fila) throw core::NotFound();
  return fila;
}

// The last step of each view here: the title and the token are added in one place, whichever of
// the two templates is then rendered.
http::Response responder_tabla(const Engine& engine, http::Request& request, const MaestroConfig& cfg, json ctx) {
  ctx["titulo"] = std::string(cfg.titulo);
  ctx["csrf_token"] = core::middleware::csrf_token(request);
  return responder(engine, request, kPagina, kTabla, std::move(ctx));
}

}  // namespace

// Built on the first call and never changed afterwards, so the references maestro() returns stay
// valid for the life of the program. The string views point at literals. The URL names are those
// registered in rutas_maestros with "vel_ui:" in front; a name that does not resolve falls back to
// the path built from clave.
const std::vector<MaestroConfig>& MAESTROS() {
  static const std::vector<MaestroConfig> registro = {
      {.clave = "familias",
       .modelo = &domain::FamiliaProducto::model_meta,
       .form = &form_de<domain::FamiliaProducto, FamiliaProductoForm>,
       .titulo = "Familias de producto",
       .singular = "familia",
       .nombre_col = "Familia",
       .url_index = "vel_ui:config_familias",
       .url_nuevo = "vel_ui:config_familia_nueva",
       .url_editar = "vel_ui:config_familia_editar",
       .url_borrar = "vel_ui:config_familia_borrar"},
      {.clave = "ubicaciones",
       .modelo = &domain::UbicacionProducto::model_meta,
       .form = &form_de<domain::UbicacionProducto, UbicacionProductoForm>,
       .titulo = "Ubicaciones de almacén",
       .singular = "ubicación",
       .nombre_col = "Ubicación",
       .url_index = "vel_ui:config_ubicaciones",
       .url_nuevo = "vel_ui:config_ubicacion_nueva",
       .url_editar = "vel_ui:config_ubicacion_editar",
       .url_borrar = "vel_ui:config_ubicacion_borrar"},
      {.clave = "tipos",
       .modelo = &domain::TipoProducto::model_meta,
       .form = &form_de<domain::TipoProducto, TipoProductoForm>,
       .titulo = "Tipos de producto",
       .singular = "tipo",
       .nombre_col = "Nombre",
       .url_index = "vel_ui:config_tipos",
       .url_nuevo = "vel_ui:config_tipo_nuevo",
       .url_editar = "vel_ui:config_tipo_editar",
       .url_borrar = "vel_ui:config_tipo_borrar",
       .con_codigo = true},
  };
  return registro;
}

// The config_* views pass literal keys, so the exception points to a view and the registry
// disagreeing, not to something a user typed.
const MaestroConfig& maestro(std::string_view clave) {
  for (const MaestroConfig& cfg : MAESTROS())
    if (cfg.clave == clave) return cfg;
  throw std::out_of_range("Maestro desconocido: " + std::string(clave));
}

// Takes the forms as non-const pointers because it rewrites their widget ids. The caller keeps
// ownership and the forms need to live only until this returns, since the result is plain JSON.
json _maestro_ctx(const http::Request& request, const MaestroConfig& cfg, const std::optional<domain::Taller>& taller,
                  forms::ModelForm* form_alta, const orm::Record* editando, forms::ModelForm* form_edicion) {
  const std::optional<core::Uuid> taller_id = taller ? std::optional(taller->id.get()) : std::nullopt;
  // Declared outside the branch because form_alta points into it until the context is built.
  std::unique_ptr<forms::ModelForm> blanco;
  if (form_alta == nullptr) {
    blanco = cfg.form(nullptr, taller_id);
    form_alta = blanco.get();
  }
  // The state reads like the form's box: "Activa"/"Inactiva", "Activo"/"Inactivo".
  const std::string activa = form_alta->field("activo").label;
  // The label is lowered before "In" goes in front, so "Activa" gives "Inactiva" and not
  // "InActiva".
  const std::string inactiva = "In" + core::text::lower(activa);

  json registros = json::array();
  // Without a workshop the query is not run at all and the list stays an empty array.
  if (taller) {
    for (const auto& fila : orm::QuerySet::objects(cfg.modelo()).order_by({"orden", "nombre"}).all()) {
      const core::Uuid id = id_de(*fila);
      const orm::Value orden = fila->get_value("orden");
      // A null activo counts as inactive.
      const bool activo = fila->get_value("activo").is<bool>() && fila->get_value("activo").as<bool>();
      // Rows have the same keys for all masters: codigo is read only where the descriptor has it
      // and is empty otherwise, and an orden that is not an integer shows as 0. The row in edit
      // mode is recognised by id, since editando is a separate copy of the record.
      registros.push_back({{"id", id.str()},
                           {"nombre", texto(fila->get_value("nombre"))},
                           {"codigo", cfg.con_codigo ? texto(fila->get_value("codigo")) : std::string()},
                           {"orden", orden.is<std::int64_t>() ? orden.as<std::int64_t>() : 0},
                           {"activo", activo},
                           {"estado", activo ? activa : inactiva},
                           {"en_edicion", editando != nullptr && id_de(*editando) == id},
                           {"url_editar", ruta(request, cfg.url_editar, id, base(cfg) + id.str() + "/editar/")},
                           {"url_borrar", ruta(request, cfg.url_borrar, id, base(cfg) + id.str() + "/borrar/")}});
    }
  }
  prefijar_ids(*form_alta, "alta_");

  json pestanas = json::array();
  // One tab for each registry entry, in its order, with the current one marked by key.
  for (const MaestroConfig& otro : MAESTROS())
    pestanas.push_back({{"titulo", std::string(otro.titulo)},
                        {"url", ruta(request, otro.url_index, std::nullopt, base(otro))},
                        {"activa", otro.clave == cfg.clave}});

  // Taken now because registros is moved into the context below.
  const bool hay_registros = !registros.empty();
  // The fallback path agrees in gender with the routes: "tipos/nuevo/", but "familias/nueva/" and
  // "ubicaciones/nueva/". Among the registered masters con_codigo is true for tipos alone, so it
  // tells the two apart.
  const std::string nuevo = cfg.con_codigo ? "nuevo/" : "nueva/";
  // columnas is the table's width in cells, one more when the code column shows. editando and
  // form_edicion start as null so that the template finds both keys when no row is being edited.
  json ctx = {{"cfg",
               {{"clave", std::string(cfg.clave)},
                {"titulo", std::string(cfg.titulo)},
                {"singular", std::string(cfg.singular)},
                {"nombre_col", std::string(cfg.nombre_col)},
                {"con_codigo", cfg.con_codigo},
                {"columnas", cfg.con_codigo ? 5 : 4},
                {"url_index", ruta(request, cfg.url_index, std::nullopt, base(cfg))},
                {"url_nuevo", ruta(request, cfg.url_nuevo, std::nullopt, base(cfg) + nuevo)}}},
              {"hay_registros", hay_registros},
              {"registros", std::move(registros)},
              {"form_alta", contexto_form(*form_alta)},
              {"editando", nullptr},
              {"form_edicion", nullptr},
              {"maestros", std::move(pestanas)},
              {"sin_taller", !taller.has_value()}};
  // Edit mode needs the row and its form together; with only one of them the context stays in list
  // mode.
  if (editando != nullptr && form_edicion != nullptr) {
    prefijar_ids(*form_edicion, "edicion_");
    ctx["editando"] = {{"id", id_de(*editando).str()}, {"nombre", texto(editando->get_value("nombre"))}};
    ctx["form_edicion"] = contexto_form(*form_edicion);
  }
  return ctx;
}

// Passes no form, so the page gets a blank add form, and passes on an absent workshop, which
// yields the empty table.
http::Response _maestro_index(const Engine& engine, http::Request& request, std::string_view clave) {
  const MaestroConfig& cfg = maestro(clave);
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    return responder_tabla(engine, request, cfg, _maestro_ctx(request, cfg, taller));
  });
}

// A valid form that saves comes back as the table with a blank add form; a form or record refusal
// comes back with the typed values and the errors.
http::Response _maestro_nuevo(const Engine& engine, http::Request& request, std::string_view clave) {
  const MaestroConfig& cfg = maestro(clave);
  return con_taller(request, [&](const domain::Taller& taller) {
    if (request.method != "POST") return responder_tabla(engine, request, cfg, _maestro_ctx(request, cfg, taller));
    std::unique_ptr<forms::ModelForm> form = cfg.form(nullptr, taller.id.get());
    form->bind(request.form);
    if (form->is_valid()) {
      std::unique_ptr<orm::Record> fila = cfg.modelo().make();
      form->save_to(*fila);
      // Set after save_to so that the workshop of the request has the last word over anything the
      // form wrote.
      fila->set_value("taller", orm::Value(taller.id.get()));
      try {
        fila->save();
        return responder_tabla(engine, request, cfg, _maestro_ctx(request, cfg, taller));
      } catch (const core::ValidationError& e) {
        // Falls through to the answer below, which shows this same form with the record's
        // messages.
        anotar(*form, e);
      }
    }
    return responder_tabla(engine, request, cfg, _maestro_ctx(request, cfg, taller, form.get()));
  });
}

// On POST the row is read twice: fila stays as stored for display, while the fresh copy takes the
// posted values and is saved.
http::Response _maestro_editar(const Engine& engine, http::Request& request, std::string_view clave) {
  const MaestroConfig& cfg = maestro(clave);
  return con_taller(request, [&](const domain::Taller& taller) {
    const std::unique_ptr<orm::Record> fila = fila_o_404(cfg, request);
    std::unique_ptr<forms::ModelForm> form = cfg.form(fila.get(), taller.id.get());
    if (request.method == "POST") {
      form->bind(request.form);
      if (form->is_valid()) {
        // Saved from a fresh read, so a refused save leaves the row shown as stored.
        std::unique_ptr<orm::Record> editada = fila_o_404(cfg, request);
        form->save_to(*editada);
        try {
          editada->save();
          // No row is passed as editando, so the table comes back with edit mode closed.
          return responder_tabla(engine, request, cfg, _maestro_ctx(request, cfg, taller));
        } catch (const core::ValidationError& e) {
          anotar(*form, e);
        }
      }
    }
    // A GET, an invalid form and a refused save all end here with the row open. The null add form
    // makes _maestro_ctx supply a blank one.
    return responder_tabla(engine, request, cfg, _maestro_ctx(request, cfg, taller, nullptr, fila.get(), form.get()));
  });
}

http::Response _maestro_borrar(const Engine& engine, http::Request& request, std::string_view clave) {
  const MaestroConfig& cfg = maestro(clave);
  return con_taller(request, [&](const domain::Taller& taller) {
    const std::unique_ptr<orm::Record> fila = fila_o_404(cfg, request);
    // The row is kept as a tombstone and drops out of the list read next; a repeated delete then
    // gets 404 from fila_o_404. The model must derive from BaseModel, or the cast throws.
    if (request.method == "POST") dynamic_cast<domain::BaseModel&>(*fila).soft_delete();
    return responder_tabla(engine, request, cfg, _maestro_ctx(request, cfg, taller));
  });
}

// These wrappers only bind a key, giving each route a handler with the plain (engine, request)
// signature. The key must be a clave of the registry.
http::Response config_familias(const Engine& e, http::Request& r) { return _maestro_index(e, r, "familias"); }
http::Response config_familia_nueva(const Engine& e, http::Request& r) { return _maestro_nuevo(e, r, "familias"); }
http::Response config_familia_editar(const Engine& e, http::Request& r) { return _maestro_editar(e, r, "familias"); }
http::Response config_familia_borrar(const Engine& e, http::Request& r) { return _maestro_borrar(e, r, "familias"); }
http::Response config_ubicaciones(const Engine& e, http::Request& r) { return _maestro_index(e, r, "ubicaciones"); }
http::Response config_ubicacion_nueva(const Engine& e, http::Request& r) {
  return _maestro_nuevo(e, r, "ubicaciones");
}
http::Response config_ubicacion_editar(const Engine& e, http::Request& r) {
  return _maestro_editar(e, r, "ubicaciones");
}
http::Response config_ubicacion_borrar(const Engine& e, http::Request& r) {
  return _maestro_borrar(e, r, "ubicaciones");
}
http::Response config_tipos(const Engine& e, http::Request& r) { return _maestro_index(e, r, "tipos"); }
http::Response config_tipo_nuevo(const Engine& e, http::Request& r) { return _maestro_nuevo(e, r, "tipos"); }
http::Response config_tipo_editar(const Engine& e, http::Request& r) { return _maestro_editar(e, r, "tipos"); }
http::Response config_tipo_borrar(const Engine& e, http::Request& r) { return _maestro_borrar(e, r, "tipos"); }

// The names registered here are the ones MAESTROS refers to, and "pk" is the parameter that
// param_uuid reads, so a renamed route has to change in both places. Routes that only act accept
// POST alone; editing also accepts GET, which opens the row.
void rutas_maestros(Pantallas& p) {
  p.add("config/familias/", "config_familias", SOLO_ADMIN, {"GET"}, config_familias);
  p.add("config/familias/nueva/", "config_familia_nueva", SOLO_ADMIN, {"POST"}, config_familia_nueva);
  p.add("config/familias/<uuid:pk>/editar/", "config_familia_editar", SOLO_ADMIN, {"GET", "POST"},
        config_familia_editar);
  p.add("config/familias/<uuid:pk>/borrar/", "config_familia_borrar", SOLO_ADMIN, {"POST"}, config_familia_borrar);
  p.add("config/ubicaciones/", "config_ubicaciones", SOLO_ADMIN, {"GET"}, config_ubicaciones);
  p.add("config/ubicaciones/nueva/", "config_ubicacion_nueva", SOLO_ADMIN, {"POST"}, config_ubicacion_nueva);
  p.add("config/ubicaciones/<uuid:pk>/editar/", "config_ubicacion_editar", SOLO_ADMIN, {"GET", "POST"},
        config_ubicacion_editar);
  p.add("config/ubicaciones/<uuid:pk>/borrar/", "config_ubicacion_borrar", SOLO_ADMIN, {"POST"},
        config_ubicacion_borrar);
  p.add("config/tipos/", "config_tipos", SOLO_ADMIN, {"GET"}, config_tipos);
  p.add("config/tipos/nuevo/", "config_tipo_nuevo", SOLO_ADMIN, {"POST"}, config_tipo_nuevo);
  p.add("config/tipos/<uuid:pk>/editar/", "config_tipo_editar", SOLO_ADMIN, {"GET", "POST"}, config_tipo_editar);
  p.add("config/tipos/<uuid:pk>/borrar/", "config_tipo_borrar", SOLO_ADMIN, {"POST"}, config_tipo_borrar);
}

}  // namespace vel::ui
