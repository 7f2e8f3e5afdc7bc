/*
 * Lists the backup files held in two S3 stores, newest first, and keeps the listing in the cache
 * as JSON. A call to listar_backups returns the cached copy if it can be read; otherwise the
 * origins are asked one after the other, and each adds its files or a notice to the same Listado.
 * A store that is not configured or fails costs only a notice, so the other one still shows.
 */
#include "vel_ui/backups_nube.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>

#include "vel_core/cache/cache.h"
#include "vel_core/log.h"
#include "vel_core/s3/client.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"

namespace vel::ui::backups_nube {

using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.backups_nube"); }

struct Origen {
  std::string destino;
  std::string endpoint, access_key, secret_key, bucket;
  std::string prefijo;
  std::string region;
};

// Blank text counts as missing. The environment is consulted only if the setting is blank and
// o_entorno is true, and an empty result means not configured.
std::string ajuste(std::string_view nombre, bool o_entorno) {
  std::string valor = core::text::strip(core::settings().str(nombre));
  if (valor.empty() && o_entorno) {
    // The view need not end in a null character, which getenv requires, hence the copy.
    const char* env = std::getenv(std::string(nombre).c_str());
    if (env != nullptr) valor = core::text::strip(env);
  }
  return valor;
}

// The first origin may take its values from the environment, the second from the settings only. A
// prefix that is set but empty is kept and lists the whole bucket.
std::vector<Origen> origenes() {
  const core::Settings& s = core::settings();
  return {
      {"Local", ajuste("VEL_S3_ENDPOINT", true), ajuste("VEL_S3_ACCESS_KEY", true), ajuste("VEL_S3_SECRET_KEY", true),
       ajuste("VEL_S3_BUCKET", true), "backups/", "us-east-1"},
      {"Nube", ajuste("VEL_R2_ENDPOINT", false), ajuste("VEL_R2_ACCESS_KEY", false), ajuste("VEL_R2_SECRET_KEY", false),
       ajuste("VEL_R2_BUCKET", false), s.has("VEL_R2_PREFIJO") ? s.str("VEL_R2_PREFIJO") : std::string("brunvalden"),
       "auto"},
  };
}

void listar_origen(const Origen& o, Listado& out) {
  if (o.endpoint.empty() || o.access_key.empty() || o.secret_key.empty() || o.bucket.empty()) {
    out.avisos.push_back(o.destino + ": no configurado en este entorno.");
    return;
  }
  try {
    core::httpclient::Timeouts timeouts;
    timeouts.connect = std::chrono::seconds(4);
    timeouts.read = std::chrono::seconds(8);
    timeouts.pool = std::chrono::seconds(4);
    const core::s3::Client cliente({.endpoint = o.endpoint,
                                    .access_key = o.access_key,
                                    .secret_key = o.secret_key,
                                    .region = o.region,
                                    .timeouts = timeouts});
    // Gathered apart from the result, so a failure halfway through the objects leaves no partial
    // listing of this origin.
    std::vector<Backup> encontrados;
    for (const core::s3::ListedObject& obj : cliente.list_all_objects(o.bucket, o.prefijo)) {
      if (obj.key.ends_with('/')) continue;  // a folder marker
      const auto barra = obj.key.rfind('/');
      Backup b;
      // The key backups/diario/a.gz gives a.gz; a key without a slash is used whole.
      b.fichero = barra == std::string::npos ? obj.key : obj.key.substr(barra + 1);
      b.destino = o.destino;
      // A date that cannot be parsed does not drop the file; it gets a default Instant.
      b.fecha = core::Instant::parse_iso_assume_utc(obj.last_modified).value_or(core::Instant());
      // Bytes to units of 1048576, rounded to two decimals: 1572864 bytes give 1.5, and 5000 bytes
      // give 0.
      b.tam_mb = std::round(static_cast<double>(obj.size) / 1048576.0 * 100.0) / 100.0;
      encontrados.push_back(std::move(b));
    }
    for (auto& b : encontrados) out.backups.push_back(std::move(b));
  } catch (const std::exception& e) {
    const std::string texto = core::log::one_line(e.what());
    logger()->warn("Listado de backups de {} fallido: {}", o.destino, texto);
    out.avisos.push_back(o.destino + ": error al conectar — " + texto);
  }
}

Listado listar() {
  Listado out;
  for (const Origen& o : origenes()) listar_origen(o, out);
  // Stable, so files with equal dates keep the order in which the origins were asked.
  std::stable_sort(out.backups.begin(), out.backups.end(),
                   [](const Backup& a, const Backup& b) { return a.fecha > b.fecha; });
  return out;
}

}  // namespace

json a_json(const Listado& listado) {
  json backups = json::array();
  for (const Backup& b : listado.backups)
    backups.push_back({{"fichero", b.fichero},
                       {"destino", b.destino},
                       {"fecha", b.fecha.unix_micros()},
                       {"tam_mb", b.tam_mb}});
  return {{"backups", std::move(backups)}, {"avisos", listado.avisos}};
}

// A missing key or a value of the wrong type throws, which listar_backups treats as an unreadable
// cache entry.
Listado de_json(const json& valor) {
  Listado out;
  for (const json& b : valor.at("backups"))
    out.backups.push_back({b.at("fichero").get<std::string>(), b.at("destino").get<std::string>(),
                           core::Instant::from_unix_micros(b.at("fecha").get<std::int64_t>()),
                           b.at("tam_mb").get<double>()});
  for (const json& a : valor.at("avisos")) out.avisos.push_back(a.get<std::string>());
  return out;
}

Listado listar_backups() {
  std::optional<std::string> guardado;
  try {
    guardado = core::cache::default_cache().get(CLAVE_CACHE_BACKUPS);
    // Parsing stays inside the try: a damaged entry is logged, then replaced by a fresh listing.
    if (guardado) return de_json(json::parse(*guardado));
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "Caché de backups ilegible", e);
  }
  Listado listado = listar();
  try {
    // Notices are stored along with the files, so a connection error can go on being shown until
    // the entry expires. A failed write is only logged.
    core::cache::default_cache().set(CLAVE_CACHE_BACKUPS, a_json(listado).dump(),
                                     std::chrono::seconds(CACHE_BACKUPS_SEG));
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "No se pudo guardar el listado de backups en caché", e);
  }
  return listado;
}

}  // namespace vel::ui::backups_nube
