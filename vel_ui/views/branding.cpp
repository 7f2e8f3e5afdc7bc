/*
 * Lets administrators keep a gallery of images and choose which one each branding destination
 * shows. The screen has two sections, gallery and assignments, and each has a function that reads
 * its state afresh from the database and adds an error or success message. The actions change the
 * data first and build that context afterwards, then answer through a shared function with either
 * the section alone or the whole page. Uploads write to storage before the database, so a failed
 * save has to remove the file. A changed assignment also drops the cached address of its
 * destination.
 */
#include "vel_ui/views/branding.h"

#include <openssl/rand.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/cache/cache.h"
#include "vel_core/datetime.h"
#include "vel_core/db/errors.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/models/branding.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/context_processors.h"
#include "vel_ui/imagenes.h"
#include "vel_ui/permisos.h"
#include "vel_ui/views/pantalla.h"
#include "vel_ui/views/utilidades.h"

namespace vel::ui {

namespace http = core::http;
using nlohmann::json;

namespace {

constexpr std::string_view kPagina = "vel_ui/taller/config_branding.html";
constexpr std::string_view kGaleria = "vel_ui/taller/_branding_galeria.html";
constexpr std::string_view kAsignaciones = "vel_ui/taller/_branding_asignaciones.html";
constexpr std::size_t kNombreMaximo = 80;

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.branding"); }

// The storage address of a stored file; "" when the storage cannot give one
// (the screen shows the label without a thumbnail then).
std::string url_de(const std::string& fichero) {
  // An empty name returns at once, without asking the storage or logging a warning. Errors are
  // caught for each file, so one image without an address does not stop the rest of the list.
  if (fichero.empty()) return {};
  try {
    return core::storage::default_storage()->url(fichero);
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "Imagen de branding '" + fichero + "' sin dirección", e);
    return {};
  }
}

// Newest first. Both sections read their images through here, so the thumbnails and the options of
// the selectors come in the same order.
std::vector<domain::ImagenBranding> galeria() {
  return domain::ImagenBranding::objects().order_by({"-creado_en"}).all();
}

json imagenes_json(const std::vector<domain::ImagenBranding>& imagenes) {
  json out = json::array();
  for (const auto& im : imagenes)
    out.push_back({{"id", im.id.get().str()}, {"nombre", im.nombre.get()}, {"url", url_de(im.imagen.get())}});
  return out;
}

// Empty text becomes null, so the templates get either a message or nothing.
json o_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// Called without arguments it gives the section with no message, as the full page needs.
json contexto_galeria(const std::string& error = {}, const std::string& exito = {}) {
  return {{"imagenes", imagenes_json(galeria())}, {"error_galeria", o_null(error)}, {"exito_galeria", o_null(exito)}};
}

// Builds one row per entry of DESCRIPCIONES_DESTINO, in that order, whether or not it has an
// assignment. The images are read and their addresses resolved once, then reused for every row;
// the assignments take one query per destination.
json contexto_asignaciones(const std::string& error = {}, const std::string& exito = {}) {
  const std::vector<domain::ImagenBranding> imagenes = galeria();
  const json lista = imagenes_json(imagenes);
  json filas = json::array();
  for (const DescripcionDestino& d : DESCRIPCIONES_DESTINO) {
    // Only an assignment whose image is live too counts.
    const std::optional<domain::AsignacionBranding> a =
        domain::AsignacionBranding::objects()
            .filter({{"destino", std::string(d.destino)}, {"imagen__borrado_en__isnull", true}})
            .first();
    // Stays null when there is no assignment, or when its image is not in the list just read. The
    // row is filled from that list, so name and address match those shown in the gallery.
    json asignacion = nullptr;
    std::string elegida;
    if (a) {
      if (a->imagen.get()) elegida = a->imagen.get()->str();
      for (const json& im : lista) {
        if (im["id"] == elegida) {
          asignacion = {{"id", a->id.get().str()},
                        {"imagen_id", elegida},
                        {"imagen_nombre", im["nombre"]},
                        {"imagen_url", im["url"]}};
        }
      }
    }
    // Every image is offered in every row. Without an assignment the chosen id is "", which equals
    // no image id, so no option is marked as selected.
    json opciones = json::array();
    for (const json& im : lista)
      opciones.push_back({{"id", im["id"]}, {"nombre", im["nombre"]}, {"seleccionada", im["id"] == elegida}});
    filas.push_back({{"destino", std::string(d.destino)},
                     {"etiqueta", std::string(d.etiqueta)},
                     {"descripcion", std::string(d.descripcion)},
                     {"asignacion", asignacion},
                     {"opciones", std::move(opciones)}});
  }
  return {{"filas_destino", std::move(filas)},
          {"imagenes", lista},
          {"error_asignaciones", o_null(error)},
          {"exito_asignaciones", o_null(exito)}};
}

// The section alone to a partial-page request, else the whole page with the
// section's context in place of its fresh one.
http::Response responder_seccion(const core::templates::Engine& engine, http::Request& request, const domain::Taller& taller,
                         std::string_view fragmento, json seccion) {
  // Added to the section before the branch, because the fragment and the full page both need the
  // address and the token for their forms.
  seccion["branding_url"] = url_o(request, "vel_ui:config_branding", "/config/branding/");
  seccion["csrf_token"] = core::middleware::csrf_token(request);
  if (core::middleware::is_htmx(request)) return render_fragmento(engine, request, fragmento, std::move(seccion));
  // Only the other section is built afresh. The order matters: the section passed in is laid over
  // it, so its message survives and its values win for a key both share, such as "imagenes" when
  // the assignments section is the one answered.
  json contexto = fragmento == kGaleria ? contexto_asignaciones() : contexto_galeria();
  contexto.update(seccion);
  contexto["titulo"] = "Branding";
  contexto["taller"] = {{"id", taller.id.get().str()}, {"nombre_comercial", taller.nombre_comercial.get()}};
  return render_page(engine, request, kPagina, std::move(contexto));
}

// "branding_" and 12 random hexadecimal digits.
std::string nombre_fichero() {
  unsigned char bytes[6];
  // RAND_bytes returns 1 on success; on any other result the bytes are not usable as random data,
  // so the upload stops here before anything is stored.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No se pudo obtener aleatoriedad segura");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "branding_";
  for (unsigned char b : bytes) {
    // High half first, then the low one: the byte 0xa7 adds "a7". Six bytes give the twelve
    // digits.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out + ".png";
}

// The shell caches the address of each destination; a changed assignment
// drops it now (this answer's frame) and once the change commits (a page
// read meanwhile may have cached the old image).
void invalidar_cache(const core::Uuid& taller, std::string_view destino) {
  const std::string clave = clave_cache_branding(taller, destino);
  // Captures the key by value because it runs after this function has returned, when the
  // transaction commits. It catches its own errors, since by then the change is already saved and
  // a cache failure should only be logged.
  const auto borrar = [clave] {
    try {
      core::cache::default_cache().delete_(clave);
    } catch (const std::exception& e) {
      core::log::warning_exc(logger(), "No se pudo invalidar la caché de branding", e);
    }
  };
  {
    // A failing cache must not spoil the request's transaction.
    try {
      // The try block surrounds the nested transaction, so on an error it is unwound before the
      // failure is logged and the request carries on.
      core::db::Atomic punto(
          core::db::alias_for(domain::AsignacionBranding::model_meta().label, core::db::Operation::write));
      core::cache::default_cache().delete_(clave);
    } catch (const std::exception& e) {
      core::log::warning_exc(logger(), "No se pudo invalidar la caché de branding", e);
    }
  }
  // Registered on the alias the assignments are written to, so it waits for the transaction that
  // holds the change.
  core::db::on_commit(borrar,
                      core::db::alias_for(domain::AsignacionBranding::model_meta().label, core::db::Operation::write));
}

// The destination comes from the URL and ends up in a row and in a cache key, so only the listed
// ones are accepted.
bool es_destino(std::string_view destino) {
  for (const DescripcionDestino& d : DESCRIPCIONES_DESTINO)
    if (d.destino == destino) return true;
  return false;
}

}  // namespace

// The full page joins both contexts. Both carry "imagenes", and the later one replaces the earlier
// with the same kind of list.
http::Response config_branding(const core::templates::Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    json contexto = contexto_galeria();
    contexto.update(contexto_asignaciones());
    contexto["branding_url"] = url_o(request, "vel_ui:config_branding", "/config/branding/");
    contexto["csrf_token"] = core::middleware::csrf_token(request);
    contexto["titulo"] = "Branding";
    contexto["taller"] = {{"id", taller.id.get().str()}, {"nombre_comercial", taller.nombre_comercial.get()}};
    return render_page(engine, request, kPagina, std::move(contexto));
  });
}

// Checks run from cheap to costly: name, presence of a file, then decoding. Each failure answers
// with the gallery and its message, and nothing is stored until all have passed.
http::Response branding_imagen_subir(const core::templates::Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const auto responde = [&](const std::string& error, const std::string& exito) {
      return responder_seccion(engine, request, taller, kGaleria, contexto_galeria(error, exito));
    };
    // The route also accepts GET, which gets the gallery with no message and changes nothing.
    if (request.method != "POST") return responde({}, {});
    const std::string nombre = core::text::strip(request.form.get("nombre", ""));
    if (nombre.empty()) return responde("El nombre es obligatorio.", {});
    // UTF-8 validity is tested first, so the length is only measured on well-formed text.
    // Malformed text gets the same message as a name that is too long; exactly 80 is accepted.
    if (!core::text::is_valid_utf8(nombre) || core::text::length(nombre) > kNombreMaximo)
      return responde("El nombre no puede tener más de 80 caracteres.", {});
    const http::UploadedFile* subida = request.files.get("imagen");
    if (subida == nullptr || subida->bytes.empty()) return responde("Selecciona una imagen.", {});

    // Stays empty both when the data cannot be decoded and when the optimizer rejects it, so the
    // two cases share one answer below; only the second is logged.
    std::optional<imagenes::ImagenEnMemoria> png;
    if (imagenes::es_imagen_decodificable(subida->bytes)) {
      try {
        png = imagenes::optimizar_logo(*subida, LADO_MAXIMO_BRANDING);
      } catch (const imagenes::ErrorImagen& e) {
        logger()->info("Imagen de branding no válida: {}", core::log::one_line(e.what()));
      }
    }
    if (!png) return responde("Archivo no válido o no es una imagen.", {});

    const std::string carpeta = "branding/" + std::to_string(core::today_local().year()) + "/";
    const auto storage = core::storage::default_storage();
    // The name returned by the storage, not the one requested, is what the row keeps and what the
    // cleanup removes. Files are grouped by local year, as in "branding/2031/".
    const std::string guardado = storage->save(carpeta + nombre_fichero(), png->bytes, png->content_type, 100);
    try {
      domain::ImagenBranding imagen;
      imagen.taller = taller.id.get();
      imagen.nombre = nombre;
      imagen.imagen = guardado;
      core::db::Atomic punto(
          core::db::alias_for(domain::ImagenBranding::model_meta().label, core::db::Operation::write));
      imagen.save();
    } catch (...) {
      // No row points at the file: do not leave it behind.
      storage->remove(guardado);
      // Rethrown after the cleanup, so the caller still sees the original error.
      throw;
    }
    return responde({}, "Imagen añadida a la galería.");
  });
}

// Deletes an image only while no assignment uses it. A refusal is not an exception: it is kept as
// text, the transaction block closes, and then the gallery is answered with it.
http::Response branding_imagen_borrar(const core::templates::Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const core::Uuid pk = request.route.params.uuid("pk");
    std::string error;
    {
      core::db::Atomic tx(core::db::alias_for(domain::ImagenBranding::model_meta().label, core::db::Operation::write));
      // Locks the row, so two deletions of the same image cannot both pass the check below at
      // once.
      std::optional<domain::ImagenBranding> imagen =
          domain::ImagenBranding::objects().filter({{"pk", pk}}).select_for_update().first();
      if (!imagen) throw core::NotFound();
      if (domain::AsignacionBranding::objects().filter({{"imagen", pk}}).exists()) {
        error = "No se puede borrar: la imagen tiene asignaciones activas. Quita primero sus asignaciones.";
      } else {
        // The row is marked as deleted and the stored file is left where it is.
        imagen->soft_delete();
      }
    }
    if (!error.empty()) return responder_seccion(engine, request, taller, kGaleria, contexto_galeria(error));
    return responder_seccion(engine, request, taller, kGaleria, contexto_galeria({}, "Imagen eliminada."));
  });
}

// Sets, replaces or removes the image of one destination. An empty "imagen_pk" means removal: the
// optional stays empty, the old row goes and no new one is created.
http::Response branding_asignar(const core::templates::Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const auto responde = [&](const std::string& error, const std::string& exito) {
      return responder_seccion(engine, request, taller, kAsignaciones, contexto_asignaciones(error, exito));
    };
    const std::string destino = request.route.params.get("destino");
    if (!es_destino(destino)) return responde("Destino no válido.", {});
    const std::string texto = core::text::strip(request.form.get("imagen_pk", ""));
    std::optional<core::Uuid> imagen;
    if (!texto.empty()) {
      imagen = core::Uuid::parse(texto);
      if (!imagen) return responde("Imagen no válida.", {});
      // Text that is not a UUID is answered with a message in the section, while a well-formed id
      // that matches no image is a 404.
      if (!domain::ImagenBranding::objects().filter({{"pk", *imagen}}).exists()) throw core::NotFound();
    }
    const std::string alias =
        core::db::alias_for(domain::AsignacionBranding::model_meta().label, core::db::Operation::write);
    // The transaction is declared inside the try, so it has been unwound by the time a handler
    // runs; the handlers query the database again to build their answer. Removal and creation
    // share it, so if the new row fails the old one is kept.
    try {
      core::db::Atomic tx(alias);
      // The old row goes first, so the rule of one live assignment per
      // destination holds at every moment.
      for (domain::AsignacionBranding& a :
           domain::AsignacionBranding::objects().filter({{"destino", destino}}).select_for_update().all())
        a.soft_delete();
      if (imagen) {
        domain::AsignacionBranding nueva;
        nueva.taller = taller.id.get();
        nueva.destino = destino;
        nueva.imagen = *imagen;
        nueva.save();
      }
    } catch (const core::ValidationError& e) {
      return responde("Error al guardar la asignación: " + std::string(e.what()), {});
    } catch (const core::db::DatabaseError& e) {
      core::log::warning_exc(logger(), "Error al guardar la asignación de branding", e);
      return responde("Error al guardar la asignación: " + std::string(e.what()), {});
    }
    // Reached only after the change went through, and before the answer is built, so a full page
    // rendered for it does not take the old address from the cache.
    invalidar_cache(taller.id.get(), destino);
    return responde({}, imagen ? "Asignación actualizada." : "Asignación quitada.");
  });
}

// All the routes are for administrators only. The ones that delete or assign accept POST alone, so
// following a link cannot trigger them.
void rutas_branding(Pantallas& p) {
  p.add("config/branding/", "config_branding", SOLO_ADMIN, {"GET"}, config_branding);
  p.add("config/branding/imagen/subir/", "branding_imagen_subir", SOLO_ADMIN, {"GET", "POST"}, branding_imagen_subir);
  p.add("config/branding/imagen/<uuid:pk>/borrar/", "branding_imagen_borrar", SOLO_ADMIN, {"POST"},
        branding_imagen_borrar);
  p.add("config/branding/<str:destino>/asignar/", "branding_asignar", SOLO_ADMIN, {"POST"}, branding_asignar);
}

}  // namespace vel::ui
