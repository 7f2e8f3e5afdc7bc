/*
 * Moves the files named by database records between local storage and a remote transport. A
 * post-save handler queues each new key in the outbox table, which subir_archivos works through,
 * marking every entry it handles as sent or failed. Downloads need no queue: a sweep lists the
 * keys whose file is missing locally, and that list is cached per workshop until a save of a
 * registered record drops it. Both passes check for a stop request before each file and go on to
 * the next when one transfer fails.
 */
#include "vel_api/transferencia.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vel_api/cambios.h"
#include "vel_api/ficheros.h"
#include "vel_api/models.h"
#include "vel_api/supresion.h"
#include "vel_api/worker.h"
#include "vel_core/text.h"
#include "vel_core/db/db.h"
#include "vel_core/log.h"
#include "vel_core/orm/orm.h"
#include "vel_core/orm/signals.h"
#include "vel_core/storage/storage.h"

namespace vel::api {

namespace {

using core::Uuid;
namespace storage = core::storage;

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel.sync.fotos"); }

// The cached download lists, one per workshop. Leaked on purpose: a pass
// left running at the end of the process never meets a destroyed map.
struct Cache {
  std::mutex mutex;
  // Shared pointers, so a pass keeps its list alive when olvidar_descargas erases the entry
  // meanwhile.
  std::map<Uuid, std::shared_ptr<std::vector<std::string>>> listas;
};
Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

// Null for a model that is not registered; the save handler uses that to ignore records without
// files.
const RegistroFichero* registro_de(std::string_view etiqueta) {
  for (const RegistroFichero& r : REGISTRO_FICHEROS)
    if (r.etiqueta == etiqueta) return &r;
  return nullptr;
}

// Null and other non-text values become empty text, which callers treat as having no file.
std::string texto_de(const orm::Value& v) { return v.is<std::string>() ? v.as<std::string>() : std::string(); }

std::optional<Uuid> uuid_de(const orm::Value& v) {
  if (v.is<Uuid>()) return v.as<Uuid>();
  return std::nullopt;
}

void captura_fotos_post_save(const orm::SignalArgs& args) {
  const orm::Record& r = args.record;
  const RegistroFichero* reg = registro_de(etiqueta_canonica(r));
  if (reg == nullptr) return;
  // With "pk" the record is itself the workshop; otherwise it points to one through taller_id.
  const std::optional<Uuid> taller = reg->clave_tenant == "pk" ? uuid_de(r.pk_value()) : uuid_de(r.get_value("taller_id"));
  if (!taller) return;
  // Every save, pulled ones included, so a new key is noticed by the next download.
  olvidar_descargas(*taller);
  if (outbox_suprimido()) return;
  // The field is looked up first because a registered model may lack it. Records marked as deleted
  // are not queued.
  if (r.meta().find("borrado_en") != nullptr && !r.get_value("borrado_en").is_null()) return;
  const std::string key = texto_de(r.get_value(reg->campo));
  if (key.empty()) return;
  const std::string alias(args.alias);
  // Looks for the key in any state, so saving a record again does not requeue a file already sent.
  // It uses the alias of the save, where the entry is also written.
  if (FileOutboxEntry::todos().using_(alias).filter({{"taller_id", *taller}, {"key", key}}).exists()) return;
  try {
    // Scoped inside the try, so the insert is already unwound when the duplicate's IntegrityError
    // is swallowed.
    core::db::Atomic punto(alias);
    FileOutboxEntry entrada;
    entrada.taller_id = *taller;
    entrada.key = key;
    entrada.etiqueta = std::string(reg->etiqueta);
    entrada.save({.using_ = alias});
  } catch (const core::db::IntegrityError&) {
    // Queued at the same moment by another save of the same file.
  }
}

// Failed entries are included, which is what makes the next upload pass retry them.
std::vector<orm::Value> estados_por_enviar() {
  return {std::string(EstadoOutbox::pendiente), std::string(EstadoOutbox::error)};
}

// The workshop's missing keys, registry entry after registry entry.
std::vector<std::string> barrer(const Uuid& taller_id) {
  std::vector<std::string> faltan;
  const auto st = storage::default_storage();
  for (const RegistroFichero& reg : REGISTRO_FICHEROS) {
    // One try per registry entry: a failing query loses the rest of that entry, while keys already
    // found and the remaining entries still count.
    try {
      const orm::Meta* meta = orm::Registry::find(reg.etiqueta);
      if (meta == nullptr) continue;
      auto qs = orm::QuerySet::todos(*meta).filter(
          {{reg.clave_tenant == "pk" ? std::string("pk") : std::string("taller"), taller_id}});
      if (reg.exige_vivo) qs = qs.filter({{"borrado_en__isnull", true}});
      qs = qs.order_by({"creado_en", "id"});
      for (const auto& fila : qs.values_list({std::string(reg.campo)})) {
        const std::string key = texto_de(fila.front());
        if (key.empty()) continue;
        // Keys come from database rows, so they are checked before storage is asked about them.
        if (!clave_local_segura(key)) {
          logger()->warn("Clave de fichero rechazada (fuera de la carpeta de medios): {}", core::log::one_line(key));
          continue;
        }
        // Two rows with the same key add it twice; the download pass drops the second once the
        // file exists.
        if (!st->exists(key)) faltan.push_back(key);
      }
    } catch (const std::exception& e) {
      core::log::warning_exc(logger(), "Barrido de descarga de " + std::string(reg.etiqueta) + " falló (se reintentará).",
                             e);
    }
  }
  return faltan;
}

// The sweep runs outside the lock because it queries the database and storage, so two threads may
// both sweep and the later list stays. An empty list is cached too, which spares a workshop with
// nothing missing a sweep on each pass.
std::shared_ptr<std::vector<std::string>> lista_de(const Uuid& taller_id) {
  {
    std::lock_guard lock(cache().mutex);
    if (auto it = cache().listas.find(taller_id); it != cache().listas.end()) return it->second;
  }
  auto lista = std::make_shared<std::vector<std::string>>(barrer(taller_id));
  std::lock_guard lock(cache().mutex);
  cache().listas[taller_id] = lista;
  return lista;
}

}  // namespace

bool clave_local_segura(std::string_view key) {
  if (key.empty() || key.front() == '/' || key.find('\\') != std::string_view::npos ||
      key.find('\0') != std::string_view::npos)
    return false;
  // Refuses drive prefixes such as "C:fotos".
  if (key.size() >= 2 && key[1] == ':') return false;
  std::size_t inicio = 0;
  // Compares whole segments: "a/../b" gives "a" and then "..", which is refused, while "a..b"
  // passes this loop. Without another slash, fin is the key's size, so inicio ends one past it and
  // the loop stops.
  while (inicio <= key.size()) {
    const std::size_t fin = std::min(key.find('/', inicio), key.size());
    if (key.substr(inicio, fin - inicio) == "..") return false;
    inicio = fin + 1;
  }
  // Only keys in their clean form: the file is then stored under exactly
  // the key ("a//b" or "./a" would land under another name).
  try {
    return storage::clean_name(key) == key;
  } catch (const std::exception&) {
    return false;
  }
}

void conectar_captura_fotos() {
  // Connected under a name, which is what desconectar_captura_fotos uses to remove it.
  orm::signals::post_save.connect(captura_fotos_post_save, std::string(kCapturaFotosPostSave));
}
void desconectar_captura_fotos() { orm::signals::post_save.disconnect(kCapturaFotosPostSave); }

void olvidar_descargas(const Uuid& taller_id) {
  std::lock_guard lock(cache().mutex);
  cache().listas.erase(taller_id);
}

// Returns a copy, sweeping first if no list is cached, so the caller may change it freely.
std::vector<std::string> claves_por_descargar(const Uuid& taller_id) { return *lista_de(taller_id); }

ResultadoFicheros subir_archivos(Transporte& transporte, const Uuid& taller_id) {
  ResultadoFicheros r;
  auto entradas = FileOutboxEntry::todos()
                      .filter({{"taller_id", taller_id}, orm::Lookup("estado__in", estados_por_enviar())})
                      .order_by({"creado_en", "id"})
                      .all();
  if (entradas.empty()) return r;
  const auto st = storage::default_storage();
  const core::Instant ahora = core::Instant::now();
  for (FileOutboxEntry& e : entradas) {
    // Entries not reached keep their state and attempt count for the next pass.
    if (parada_pedida()) break;
    e.intentos = e.intentos.get() + 1;
    const std::string key = e.key.get();
    try {
      if (!clave_local_segura(key)) throw std::runtime_error(std::string(ERROR_CLAVE_INSEGURA));
      // A file no longer in storage cannot be sent, so the entry is closed as sent, with a note,
      // instead of failing on every pass. It counts among hechos.
      if (!st->exists(key)) {
        e.estado = std::string(EstadoOutbox::enviado);
        e.enviado_en = ahora;
        e.ultimo_error = std::string(NOTA_FICHERO_AUSENTE);
        ++r.hechos;
      } else {
        const std::string url = transporte.url_subida_foto(key);
        const std::string datos = st->open(key);
        const RegistroFichero* reg = registro_de(e.etiqueta.get());
        // The type comes from the label stored when queueing; a label no longer registered falls
        // back to the photo type.
        transporte.subir_bytes(url, datos, reg != nullptr ? reg->content_type : CONTENT_TYPE_FOTO);
        e.estado = std::string(EstadoOutbox::enviado);
        e.enviado_en = ahora;
        e.ultimo_error = std::string();
        ++r.hechos;
      }
    } catch (const std::exception& ex) {
      e.estado = std::string(EstadoOutbox::error);
      e.ultimo_error = core::text::cut(ex.what(), 500);
      ++r.fallidos;
      core::log::warning_exc(logger(), "Subida de foto " + core::log::one_line(key) + " falló (se reintentará).", ex);
    }
    // Outside the try: an error while saving ends the whole pass. Only the four fields changed
    // here are written.
    e.save({.update_fields = {"estado", "enviado_en", "ultimo_error", "intentos"}});
  }
  return r;
}

ResultadoFicheros descargar_archivos(Transporte& transporte, const Uuid& taller_id) {
  ResultadoFicheros r;
  const auto lista = lista_de(taller_id);
  if (lista->empty()) return r;
  const auto st = storage::default_storage();
  // Walks backwards so that erasing position i leaves the positions still to visit unchanged: a
  // list of 3 is visited as 2, 1, 0.
  for (std::size_t i = lista->size(); i-- > 0;) {
    if (parada_pedida()) break;
    // A copy, since the erase below destroys the list's own string.
    const std::string key = (*lista)[i];
    try {
      // Already present, perhaps fetched for another row with the same key: it leaves the list
      // without counting as done.
      if (st->exists(key)) {
        lista->erase(lista->begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      const std::string url = transporte.url_descarga_foto(key);
      const std::string datos = transporte.descargar_bytes(url);
      // The storage writes a temporary file and moves it into place, so a
      // cut transfer never leaves a partial file under the key.
      if (!st->exists(key)) {
        const std::string guardado = st->save(key, datos);
        // Written under another name: the key appeared in the meantime.
        if (guardado != key) st->remove(guardado);
      }
      ++r.hechos;
      lista->erase(lista->begin() + static_cast<std::ptrdiff_t>(i));
    } catch (const std::exception& ex) {
      // The key stays in the cached list, so the next pass tries it again without a new sweep.
      ++r.fallidos;
      core::log::warning_exc(logger(),
                             "Descarga de foto " + core::log::one_line(key) + " falló (se reintentará): " + ex.what(),
                             ex);
    }
  }
  return r;
}

}  // namespace vel::api
