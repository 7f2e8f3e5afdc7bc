/*
 * Lets the administrator keep the catalogue of vehicle brands and their models, and feeds the
 * model options of other forms. The brand page has two sections, the header with brand form and
 * logo, and the models table; handlers load the brand or answer 404, apply the change and draw
 * their section through responder_marca. That function sends the section alone or completes the
 * page with the other section built fresh. Saves refused by a record's own rules are turned into
 * form messages by anotar. Logo changes follow a fixed order: store the new file, save the row,
 * and remove the old file only after commit.
 */
#include "vel_ui/views/catalogo.h"

#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_ui/imagenes.h"
#include "vel_ui/templatetags/anchos.h"
#include "vel_ui/templatetags/combustibles.h"
#include "vel_ui/templatetags/marca_logos.h"

namespace vel::ui {

namespace http = core::http;
using domain::MarcaVehiculo;
using domain::ModeloVehiculo;
using nlohmann::json;

namespace {

constexpr std::string_view kPaginaLista = "vel_ui/taller/catalogo_marcas.html";
constexpr std::string_view kTablaMarcas = "vel_ui/taller/_marcas_tabla.html";
constexpr std::string_view kPaginaNueva = "vel_ui/taller/marca_form.html";
constexpr std::string_view kPaginaMarca = "vel_ui/taller/marca_detail.html";
constexpr std::string_view kCabecera = "vel_ui/taller/_marca_cabecera.html";
constexpr std::string_view kTablaModelos = "vel_ui/taller/_modelos_tabla.html";
constexpr std::string_view kOpciones = "vel_ui/taller/_modelo_opciones.html";

// The slug part of a logo's file name is kept short; the random part makes it unique.
constexpr std::size_t kBaseLogoMax = 40;

constexpr std::string_view MSG_LOGO_NO_IMAGEN = "El archivo no es una imagen válida; el logo no ha cambiado.";
constexpr std::string_view MSG_LOGO_SIN_FICHERO = "Selecciona una imagen.";
constexpr std::string_view MSG_LOGO_NO_GUARDADO = "No se pudo guardar el logo. Inténtalo de nuevo.";

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.catalogo"); }

// The address of a URL name with its parameters in the configuration that
// dispatches the request, else `fallback`.
std::string ruta(const http::Request& request, std::string_view nombre,
                 const std::vector<std::pair<std::string, std::string>>& params, std::string fallback) {
  return url_o(request, nombre, params, fallback);
}

std::string url_marca(const http::Request& request, std::string_view nombre, const core::Uuid& marca,
                      std::string_view sufijo) {
  // The last argument is the path used when the name cannot be resolved. With sufijo "logo/" it is
  // "/catalogo/marca/<id>/logo/", so these suffixes must stay in step with the paths in
  // rutas_catalogo.
  return ruta(request, nombre, {{"pk", marca.str()}}, "/catalogo/marca/" + marca.str() + "/" + std::string(sufijo));
}

std::string url_modelo(const http::Request& request, std::string_view nombre, const core::Uuid& marca,
                       const core::Uuid& modelo, std::string_view accion) {
  return ruta(request, nombre, {{"pk", marca.str()}, {"mid", modelo.str()}},
              "/catalogo/marca/" + marca.str() + "/modelo/" + modelo.str() + "/" + std::string(accion) + "/");
}

std::string url_catalogo(const http::Request& request) {
  return url_o(request, "vel_ui:catalogo_marcas", "/catalogo/");
}

// Gives every control of the form its own id, so the brand form, the model
// add form and the row in edit mode can share one page.
void prefijar_ids(forms::Form& form, std::string_view prefijo) {
  // Must run before contexto_form, which reads the widgets as they are at that moment. With prefix
  // "modelo_" the control "nombre" gets the id "id_modelo_nombre".
  for (const std::string& nombre : form.field_names())
    form.field(nombre).widget.attrs.set("id", "id_" + std::string(prefijo) + nombre);
}

json contexto_form(forms::Form& form) {
  json ctx = form.as_context();
  // Changes the context in place, so it has to come after as_context and before the context is
  // handed on.
  tags::con_clase_ancho(ctx);
  return ctx;
}

// A null column and an empty string both count as having no logo, so callers may dereference the
// value once this returns true.
bool tiene_logo(const MarcaVehiculo& marca) { return marca.logo.get() && !marca.logo.get()->empty(); }

// The one JSON form of a brand, shared by the list ("sm" logo) and by both sections of the brand
// page ("lg"). The page merges the two sections' contexts, so their "marca" entries need the same
// shape.
json marca_json(const http::Request& request, const MarcaVehiculo& marca, std::string_view size) {
  const core::Uuid& id = marca.id.get();
  return {{"id", id.str()},
          {"nombre", marca.nombre.get()},
          {"slug", marca.slug.get()},
          {"activo", marca.activo.get()},
          {"estado", marca.activo.get() ? "Activa" : "Inactiva"},
          {"tiene_logo", tiene_logo(marca)},
          {"logo", tags::logo_marca(marca, size)},
          {"url", url_marca(request, "vel_ui:marca_detail", id, "")},
          {"url_editar", url_marca(request, "vel_ui:marca_editar", id, "editar/")},
          {"url_logo", url_marca(request, "vel_ui:marca_logo", id, "logo/")},
          {"url_modelos", url_marca(request, "vel_ui:modelos_tabla", id, "modelos/")},
          {"url_modelo_nuevo", url_marca(request, "vel_ui:modelo_nuevo", id, "modelo/nuevo/")}};
}

// "2010 – 2015", "2010 – actualidad", "hasta 2015" or "".
std::string anios(const ModeloVehiculo& m) {
  const auto& desde = m.anio_desde.get();
  const auto& hasta = m.anio_hasta.get();
  if (desde && hasta) return std::to_string(*desde) + " – " + std::to_string(*hasta);
  if (desde) return std::to_string(*desde) + " – actualidad";
  if (hasta) return "hasta " + std::to_string(*hasta);
  return {};
}

// The fuel chips of a model, in chip order ("otro" has none).
json chips(const ModeloVehiculo& m) {
  // The loop runs over the chip table and not over the model's codes. That gives every row the
  // same chip order and silently drops codes that have no chip.
  const std::vector<std::string> codigos = m.combustibles_lista();
  json out = json::array();
  for (const json& chip : tags::combustibles_meta())
    if (std::find(codigos.begin(), codigos.end(), chip["codigo"].get<std::string>()) != codigos.end())
      out.push_back(chip);
  return out;
}

// The fuel boxes of the row in edit mode: every Combustible in order,
// ticked as `marcados` says.
json casillas_combustible(const std::vector<std::string>& marcados) {
  json out = json::array();
  for (const auto& item : domain::Combustible::choices().items()) {
    const bool marcado = std::find(marcados.begin(), marcados.end(), item.value) != marcados.end();
    out.push_back({{"codigo", item.value}, {"nombre", item.label}, {"marcado", marcado}});
  }
  return out;
}

std::vector<ModeloVehiculo> modelos_de(const MarcaVehiculo& marca) {
  // Inactive models are included, because the table is where they are switched back on.
  // modelos_opciones, by contrast, offers active ones only.
  return ModeloVehiculo::objects().filter({{"marca", marca.id.get()}}).order_by({"nombre"}).all();
}

// Builds the models section for all its states. Without form_modelo the add form is blank; with
// it, the refused form is shown with its messages. The row in edit mode needs both editando and
// form_edicion; if either is null, the edit entries keep their empty defaults. The forms passed in
// are modified, since their control ids are set here.
json contexto_modelos(const http::Request& request, const MarcaVehiculo& marca, ModeloVehiculoForm* form_modelo,
                      const ModeloVehiculo* editando, ModeloVehiculoForm* form_edicion) {
  const core::Uuid& id = marca.id.get();
  json filas = json::array();
  for (const ModeloVehiculo& m : modelos_de(marca)) {
    const core::Uuid& mid = m.id.get();
    filas.push_back({{"id", mid.str()},
                     {"nombre", m.nombre.get()},
                     {"anios", anios(m)},
                     {"combustibles", chips(m)},
                     {"activo", m.activo.get()},
                     {"estado", m.activo.get() ? "Activo" : "Inactivo"},
                     {"en_edicion", editando != nullptr && editando->id.get() == mid},
                     {"url_editar", url_modelo(request, "vel_ui:modelo_editar", id, mid, "editar")},
                     {"url_toggle", url_modelo(request, "vel_ui:modelo_toggle", id, mid, "toggle")},
                     {"url_borrar", url_modelo(request, "vel_ui:modelo_borrar", id, mid, "borrar")}});
  }
  // Read before filas is moved into the context; afterwards the array can no longer be relied on
  // to tell whether there were rows.
  const bool hay_modelos = !filas.empty();
  ModeloVehiculoForm blanco;
  ModeloVehiculoForm& alta = form_modelo != nullptr ? *form_modelo : blanco;
  prefijar_ids(alta, "modelo_");
  json ctx = {{"marca", marca_json(request, marca, "lg")},
              {"hay_modelos", hay_modelos},
              {"modelos", std::move(filas)},
              {"leyenda_combustibles", tags::combustibles_meta()},
              {"form_modelo", contexto_form(alta)},
              {"editando", nullptr},
              {"form_edicion", nullptr},
              {"combustibles_edicion", json::array()}};
  if (editando != nullptr && form_edicion != nullptr) {
    prefijar_ids(*form_edicion, "edicion_");
    // A refused post keeps the boxes the user ticked.
    const std::vector<std::string> marcados = form_edicion->is_bound()
                                                  ? form_edicion->data().get_all("combustibles")
                                                  : editando->combustibles_lista();
    ctx["editando"] = {{"id", editando->id.get().str()}, {"nombre", editando->nombre.get()}};
    ctx["form_edicion"] = contexto_form(*form_edicion);
    ctx["combustibles_edicion"] = casillas_combustible(marcados);
  }
  return ctx;
}

// Builds the header section. The brand data come from the record while the fields come from
// form_marca when given, so after a refused post the header keeps the stored name and the form
// keeps what the user typed.
json contexto_cabecera(const http::Request& request, const MarcaVehiculo& marca, MarcaVehiculoForm* form_marca,
                       std::string_view aviso_logo = {}) {
  MarcaVehiculoForm fresco(marca);
  MarcaVehiculoForm& form = form_marca != nullptr ? *form_marca : fresco;
  prefijar_ids(form, "marca_");
  return {{"marca", marca_json(request, marca, "lg")},
          {"form_marca", contexto_form(form)},
          {"aviso_logo", aviso_logo.empty() ? json(nullptr) : json(std::string(aviso_logo))}};
}

// The section alone to a partial-page request; else the whole brand page
// with the section's context in place of its fresh one.
http::Response responder_marca(const Engine& engine, http::Request& request, const MarcaVehiculo& marca,
                               std::string_view fragmento, json seccion) {
  // Set on the section before the branch, so the fragment carries the token directly and the whole
  // page receives it through the update below.
  seccion["csrf_token"] = core::middleware::csrf_token(request);
  if (core::middleware::is_htmx(request)) return render_fragmento(engine, request, fragmento, std::move(seccion));
  // Only the section that was not asked for is built here. After a refused model post, for
  // example, fragmento is the models table, so a fresh header is built and the section with the
  // error messages is laid over it.
  json ctx = fragmento == kCabecera ? contexto_modelos(request, marca, nullptr, nullptr, nullptr)
                                    : contexto_cabecera(request, marca, nullptr);
  // Keys present in both contexts, such as "marca", take the section's value, which reflects the
  // change just made.
  ctx.update(seccion);
  ctx["titulo"] = marca.nombre.get();
  ctx["url_catalogo"] = url_catalogo(request);
  return render_page(engine, request, kPaginaMarca, std::move(ctx));
}

// A save refused by the record's own rules: its messages beside the form's
// fields (or for the form as a whole), never a server error.
void anotar(forms::Form& form, const core::ValidationError& e) {
  for (const std::string& campo : e.fields()) {
    // A message about a field the form does not show, such as the workshop, would have no control
    // to appear beside. It goes under the empty name, that is, to the form as a whole.
    const bool propio = campo != core::ValidationError::kNonField && form.has_field(campo);
    for (const std::string& mensaje : e.messages(campo)) form.add_error(propio ? campo : "", mensaje);
  }
}

json marcas_json(const http::Request& request, const std::string& q, bool& hay_mas) {
  auto consulta = MarcaVehiculo::objects().order_by({"nombre"});
  if (!q.empty()) consulta = consulta.filter({{"nombre__icontains", q}});
  // One row beyond the limit is read to learn whether more exist without a separate count. If
  // limit + 1 rows come back, hay_mas is true and the extra row is dropped; with exactly the
  // limit, it is false.
  std::vector<MarcaVehiculo> marcas = consulta.limit(static_cast<std::int64_t>(LIMITE_MARCAS) + 1).all();
  hay_mas = marcas.size() > LIMITE_MARCAS;
  if (hay_mas) marcas.resize(LIMITE_MARCAS);
  json out = json::array();
  for (const MarcaVehiculo& m : marcas) out.push_back(marca_json(request, m, "sm"));
  return out;
}

json contexto_lista(const http::Request& request) {
  // Only what is meant to be searched: trimmed, valid text.
  std::string q = core::text::strip(request.query.get("q", ""));
  // Invalid text becomes an empty search, which lists the brands unfiltered, and the emptied text
  // is also what the search box gets back.
  if (!core::text::is_valid_utf8(q)) q.clear();
  bool hay_mas = false;
  json marcas = marcas_json(request, q, hay_mas);
  // Taken before marcas is moved into the context below.
  const bool hay_marcas = !marcas.empty();
  return {{"hay_marcas", hay_marcas},
          {"marcas", std::move(marcas)},
          {"q", q},
          {"hay_mas", hay_mas},
          {"limite_marcas", LIMITE_MARCAS},
          {"url_catalogo", url_catalogo(request)},
          {"url_buscar", url_o(request, "vel_ui:catalogo_marcas_buscar", "/catalogo/buscar/")},
          {"url_nueva", url_o(request, "vel_ui:marca_nueva", "/catalogo/marca/nueva/")}};
}

std::string hex_aleatorio(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // A failed generator throws instead of going on with the zero-filled buffer, which would give
  // every logo the same suffix.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1)
    throw std::runtime_error("No se pudo obtener aleatoriedad segura");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    // Each byte gives two digits, high half first: 0x3f becomes "3f". The result is therefore
    // twice as long as the number of bytes asked for.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// The old logo file is removed once the brand's new state is committed, and
// only when it lies in the brands' folder and no other brand row (of any
// workshop, tombstones included) names it.
void retirar_logo_al_confirmar(const MarcaVehiculo& marca, const std::string& fichero) {
  if (!fichero.starts_with(CARPETA_LOGOS_MARCA)) return;
  // The brand's own row is left out of the search, so the answer does not depend on whether its
  // new logo has been written yet. Files can be shared, and removing one still named elsewhere
  // would break that brand's logo.
  if (MarcaVehiculo::todos().filter({{"logo", fichero}}).exclude({{"pk", marca.id.get()}}).exists()) return;
  // The callback holds its own copy of the file name because it may run after the caller's
  // variables are gone. It is tied to the connection that writes brands: if that transaction rolls
  // back, the row still names the old file, which must then still exist.
  core::db::on_commit(
      [fichero] {
        try {
          core::storage::default_storage()->remove(fichero);
        } catch (const std::exception& e) {
          // By now the row is committed, so a file that cannot be removed is only logged; the
          // user's change stands.
          core::log::warning_exc(logger(), "No se pudo borrar el logo anterior '" + fichero + "'", e);
        }
      },
      core::db::alias_for(MarcaVehiculo::model_meta().label, core::db::Operation::write));
}

// Writes the logo and the row's bookkeeping columns only. A full save would also write back the
// name and the other fields as they were when this request read them, undoing an edit made
// meanwhile.
void guardar_logo(MarcaVehiculo& marca) { marca.save({.update_fields = {"logo", "actualizado_en", "version_fila"}}); }

}  // namespace

std::string combustibles_posteados(const std::vector<std::string>& valores) {
  std::string out;
  // Walking the choices instead of the posted values fixes the order, drops unknown values and
  // removes duplicates. If the choices were a, b, c, a post of c, x, a, c would give "a,c"; no
  // ticked box gives an empty string.
  for (const auto& item : domain::Combustible::choices().items()) {
    if (std::find(valores.begin(), valores.end(), item.value) == valores.end()) continue;
    if (!out.empty()) out += ",";
    out += item.value;
  }
  return out;
}

// Only lower-case letters, digits, "-" and "_" survive from the slug, so "a/b.c" becomes "abc" and
// the name cannot leave the logo folder. The brand's id stands in when nothing is left.
std::string nombre_logo_marca(const MarcaVehiculo& marca) {
  std::string base;
  for (char c : marca.slug.get()) {
    const bool valido = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (valido) base += c;
  }
  base = base.substr(0, kBaseLogoMax);
  if (base.empty()) base = marca.id.get().str();
  // Six random bytes add twelve hex digits, so a replaced logo gets a new name and the old file
  // stays untouched until it is retired. The extension is fixed because marca_logo stores what
  // optimizar_logo returns.
  return std::string(CARPETA_LOGOS_MARCA) + base + "_" + hex_aleatorio(6) + ".png";
}

// ---------------------------------------------------------------- brands

http::Response catalogo_marcas(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    json ctx = contexto_lista(request);
    ctx["titulo"] = "Catálogo de vehículos";
    return render_page(engine, request, kPaginaLista, std::move(ctx));
  });
}

http::Response catalogo_marcas_buscar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    // Same context as the full list page, so the table looks the same whether it came with the
    // page or from a search.
    return render_fragmento(engine, request, kTablaMarcas, contexto_lista(request));
  });
}

http::Response marca_nueva(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    MarcaVehiculo marca;
    marca.taller = taller.id.get();
    MarcaVehiculoForm form(marca);
    if (request.method == "POST") {
      form.bind(request.form);
      if (form.is_valid()) {
        form.save_to(marca);
        // Set again after save_to, so the workshop is the request's whatever the form has written
        // into the record.
        marca.taller = taller.id.get();
        try {
          marca.save();
          return core::middleware::htmx_aware_redirect(
              request, url_marca(request, "vel_ui:marca_detail", marca.id.get(), ""));
        } catch (const core::ValidationError& e) {
          anotar(form, e);
        }
      }
    }
    // Reached by a GET and by a refused post alike. In the second case the form is still bound and
    // brings back the typed values with their messages.
    prefijar_ids(form, "marca_");
    return render_page(engine, request, kPaginaNueva,
                       {{"titulo", "Nueva marca"},
                        {"form", contexto_form(form)},
                        {"csrf_token", core::middleware::csrf_token(request)},
                        {"url_catalogo", url_catalogo(request)},
                        {"url_nueva", url_o(request, "vel_ui:marca_nueva", "/catalogo/marca/nueva/")}});
  });
}

http::Response marca_detail(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const MarcaVehiculo marca = obtener_o_404<MarcaVehiculo>(param_uuid(request));
    json ctx = contexto_cabecera(request, marca, nullptr);
    // The two section contexts share one object, which is why their forms need different id
    // prefixes.
    ctx.update(contexto_modelos(request, marca, nullptr, nullptr, nullptr));
    ctx["titulo"] = marca.nombre.get();
    ctx["url_catalogo"] = url_catalogo(request);
    ctx["csrf_token"] = core::middleware::csrf_token(request);
    return render_page(engine, request, kPaginaMarca, std::move(ctx));
  });
}

http::Response marca_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    MarcaVehiculo marca = obtener_o_404<MarcaVehiculo>(param_uuid(request));
    if (request.method != "POST") return responder_marca(engine, request, marca, kCabecera,
                                                         contexto_cabecera(request, marca, nullptr));
    MarcaVehiculoForm form(marca);
    form.bind(request.form);
    if (form.is_valid()) {
      // The form is applied to a copy. If save() refuses it, marca still holds the stored values,
      // and the header below shows those instead of a name that was never saved.
      MarcaVehiculo editada = marca;
      form.save_to(editada);
      try {
        editada.save();
        return responder_marca(engine, request, editada, kCabecera, contexto_cabecera(request, editada, nullptr));
      } catch (const core::ValidationError& e) {
        anotar(form, e);
      }
    }
    return responder_marca(engine, request, marca, kCabecera, contexto_cabecera(request, marca, &form));
  });
}

http::Response marca_logo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    MarcaVehiculo marca = obtener_o_404<MarcaVehiculo>(param_uuid(request));
    std::string aviso;
    // Kept before marca.logo is overwritten, since the old name is needed afterwards to retire its
    // file.
    const std::optional<std::string> anterior = tiene_logo(marca) ? marca.logo.get() : std::nullopt;
    // Removal is checked first, so a file sent along with "quitar" is ignored. Removing a logo
    // that does not exist changes nothing and gives no message.
    if (request.form.get("accion", "") == "quitar") {
      if (anterior) {
        marca.logo = std::nullopt;
        guardar_logo(marca);
        retirar_logo_al_confirmar(marca, *anterior);
      }
    } else if (const http::UploadedFile* subida = request.files.get("logo"); subida && !subida->bytes.empty()) {
      std::optional<imagenes::ImagenEnMemoria> png;
      // Two checks lead to the same message: data that cannot be decoded, and an image that
      // optimizar_logo rejects. In both cases png stays empty and neither storage nor row is
      // touched.
      if (imagenes::es_imagen_decodificable(subida->bytes)) {
        try {
          png = imagenes::optimizar_logo(*subida);
        } catch (const imagenes::ErrorImagen& e) {
          logger()->info("Logo de marca no válido: {}", core::log::one_line(e.what()));
        }
      }
      if (!png) {
        aviso = MSG_LOGO_NO_IMAGEN;
      } else {
        const auto storage = core::storage::default_storage();
        std::optional<std::string> guardado;
        try {
          // The file is stored before the row is saved, so a saved row never names a file that was
          // not written. If storage fails, guardado stays empty, the row keeps its old logo and
          // the user gets a message.
          guardado = storage->save(nombre_logo_marca(marca), png->bytes, png->content_type, 100);
        } catch (const std::exception& e) {
          core::log::warning_exc(logger(), "No se pudo guardar el logo de la marca", e);
          aviso = MSG_LOGO_NO_GUARDADO;
        }
        if (guardado) {
          try {
            // Keeps the row update in a unit of its own, which is rolled back if saving throws.
            // The handler below then removes the new file and passes the error on.
            core::db::Atomic punto(core::db::alias_for(MarcaVehiculo::model_meta().label, core::db::Operation::write));
            marca.logo = *guardado;
            guardar_logo(marca);
          } catch (...) {
            // No row points at the new file: do not leave it behind.
            storage->remove(*guardado);
            throw;
          }
          // Runs only once the row names the new file; a failed save has already left through the
          // throw above.
          if (anterior) retirar_logo_al_confirmar(marca, *anterior);
        }
      }
    } else {
      aviso = MSG_LOGO_SIN_FICHERO;
    }
    // marca already carries the new logo here, so the header shows it without reading the brand
    // again.
    return responder_marca(engine, request, marca, kCabecera, contexto_cabecera(request, marca, nullptr, aviso));
  });
}

// ---------------------------------------------------------------- models

http::Response _modelos_section(const Engine& engine, http::Request& request, const MarcaVehiculo& marca,
                                ModeloVehiculoForm* form_modelo, const ModeloVehiculo* editando,
                                ModeloVehiculoForm* form_edicion) {
  return responder_marca(engine, request, marca, kTablaModelos,
                         contexto_modelos(request, marca, form_modelo, editando, form_edicion));
}

http::Response modelos_tabla(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const MarcaVehiculo marca = obtener_o_404<MarcaVehiculo>(param_uuid(request));
    return _modelos_section(engine, request, marca);
  });
}

http::Response modelo_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const MarcaVehiculo marca = obtener_o_404<MarcaVehiculo>(param_uuid(request));
    if (request.method != "POST") return _modelos_section(engine, request, marca);
    // The brand and the workshop are set first, so the form checks the
    // new model's slug among this brand's models.
    ModeloVehiculo modelo;
    modelo.taller = taller.id.get();
    modelo.marca = marca.id.get();
    ModeloVehiculoForm form(modelo);
    form.bind(request.form);
    if (form.is_valid()) {
      // save_to may write to any field of the record, so the workshop and the brand are set again
      // below before saving.
      form.save_to(modelo);
      modelo.taller = taller.id.get();
      modelo.marca = marca.id.get();
      // A new model starts without fuels; they are chosen afterwards in the row's edit mode, where
      // modelo_editar stores the ticked boxes.
      modelo.combustibles = std::string();
      try {
        modelo.save();
        return _modelos_section(engine, request, marca);
      } catch (const core::ValidationError& e) {
        anotar(form, e);
      }
    }
    // The refused form goes back into the add row with its messages, whereas a successful save
    // above passes none and so shows a blank one.
    return _modelos_section(engine, request, marca, &form);
  });
}

http::Response modelo_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const MarcaVehiculo marca = obtener_o_404<MarcaVehiculo>(param_uuid(request));
    ModeloVehiculo modelo =
        obtener_o_404(ModeloVehiculo::objects().filter({{"marca", marca.id.get()}}), param_uuid(request, "mid"));
    ModeloVehiculoForm form(modelo);
    if (request.method == "POST") {
      form.bind(request.form);
      if (form.is_valid()) {
        // Edited as a copy, so the row keeps its stored data if the save is refused; the typed
        // values live in the form.
        ModeloVehiculo editado = modelo;
        form.save_to(editado);
        // Taken from the post and not from the form. Unticking every box posts no value, which
        // stores an empty list of fuels.
        editado.combustibles = combustibles_posteados(request.form.get_all("combustibles"));
        try {
          editado.save();
          // Without editando the table comes back with the row closed. The return at the end keeps
          // it open, both when editing starts and after a refusal.
          return _modelos_section(engine, request, marca);
        } catch (const core::ValidationError& e) {
          anotar(form, e);
        }
      }
    }
    return _modelos_section(engine, request, marca, nullptr, &modelo, &form);
  });
}

http::Response modelo_toggle(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const MarcaVehiculo marca = obtener_o_404<MarcaVehiculo>(param_uuid(request));
    ModeloVehiculo modelo =
        obtener_o_404(ModeloVehiculo::objects().filter({{"marca", marca.id.get()}}), param_uuid(request, "mid"));
    if (request.method == "POST") {
      // Flips the stored state instead of taking one from the post, so sending the same request
      // twice brings the model back to where it was.
      modelo.activo = !modelo.activo.get();
      // Only the switch and the bookkeeping columns are written, leaving name, years and fuels as
      // the database has them.
      modelo.save({.update_fields = {"activo", "actualizado_en", "version_fila"}});
    }
    return _modelos_section(engine, request, marca);
  });
}

http::Response modelo_borrar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const MarcaVehiculo marca = obtener_o_404<MarcaVehiculo>(param_uuid(request));
    // A model that is not a live model of this brand (another workshop's, a
    // deleted one) is not found, as on the other model actions.
    ModeloVehiculo modelo =
        obtener_o_404(ModeloVehiculo::objects().filter({{"marca", marca.id.get()}}), param_uuid(request, "mid"));
    // The row stays as a tombstone and leaves the table because modelos_de lists live models only.
    if (request.method == "POST") modelo.soft_delete();
    return _modelos_section(engine, request, marca);
  });
}

http::Response modelos_opciones(const Engine& engine, http::Request& request) {
  // Without a workshop this still renders the fragment, with no models, instead of sending the
  // user to another page; the answer goes into a select of a form already on screen.
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    json modelos = json::array();
    // A missing or malformed brand id gives no value and so an empty list, not an error; that is
    // the normal case while no brand has been chosen.
    const std::optional<core::Uuid> marca = _uuid_o_none(request.query.get("marca_catalogo"));
    if (taller && marca) {
      // The brand's own deletion is checked as well, because its models may still be live rows.
      // Inactive models are left out, so they cannot be picked for a vehicle.
      for (const ModeloVehiculo& m : ModeloVehiculo::objects()
                                         .filter({{"marca", *marca},
                                                  {"marca__borrado_en__isnull", true},
                                                  {"activo", true}})
                                         .order_by({"nombre"})
                                         .all()) {
        const auto& desde = m.anio_desde.get();
        const auto& hasta = m.anio_hasta.get();
        // Years and fuels travel with each option. An open year is sent as an empty text instead
        // of null, so the template can print the value as it is.
        modelos.push_back({{"id", m.id.get().str()},
                           {"nombre", m.nombre.get()},
                           {"combustibles", m.combustibles.get()},
                           {"anio_desde", desde ? json(*desde) : json("")},
                           {"anio_hasta", hasta ? json(*hasta) : json("")}});
      }
    }
    return render_fragmento(engine, request, kOpciones, {{"modelos", std::move(modelos)}});
  });
}

// The handlers look these names up with the prefix "vel_ui:" and carry the same paths as
// fallbacks, so a changed path must be changed there too. "nueva" is not a UUID and cannot be
// taken for a brand's page. The model options are open to GESTION, unlike the administrator's
// screens above.
void rutas_catalogo(Pantallas& p) {
  p.add("catalogo/", "catalogo_marcas", SOLO_ADMIN, {"GET"}, catalogo_marcas);
  p.add("catalogo/buscar/", "catalogo_marcas_buscar", SOLO_ADMIN, {"GET"}, catalogo_marcas_buscar);
  p.add("catalogo/marca/nueva/", "marca_nueva", SOLO_ADMIN, {"GET", "POST"}, marca_nueva);
  p.add("catalogo/marca/<uuid:pk>/", "marca_detail", SOLO_ADMIN, {"GET"}, marca_detail);
  p.add("catalogo/marca/<uuid:pk>/editar/", "marca_editar", SOLO_ADMIN, {"POST"}, marca_editar);
  p.add("catalogo/marca/<uuid:pk>/logo/", "marca_logo", SOLO_ADMIN, {"POST"}, marca_logo);
  p.add("catalogo/marca/<uuid:pk>/modelos/", "modelos_tabla", SOLO_ADMIN, {"GET"}, modelos_tabla);
  p.add("catalogo/marca/<uuid:pk>/modelo/nuevo/", "modelo_nuevo", SOLO_ADMIN, {"POST"}, modelo_nuevo);
  p.add("catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/editar/", "modelo_editar", SOLO_ADMIN, {"GET", "POST"},
        modelo_editar);
  p.add("catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/toggle/", "modelo_toggle", SOLO_ADMIN, {"POST"}, modelo_toggle);
  p.add("catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/borrar/", "modelo_borrar", SOLO_ADMIN, {"POST"}, modelo_borrar);
  p.add("catalogo/modelos-opciones/", "modelos_opciones", GESTION, {"GET"}, modelos_opciones);
}

}  // namespace vel::ui
