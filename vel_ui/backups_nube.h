#pragma once
// The list of database backups found in the two object stores where the
// outside backup service leaves them: "Local" (the cloud's media store,
// under "backups/") and "Nube" (an off-site store). What the stores hold is
// the truth: there is no record of backups, only this listing, cached for
// CACHE_BACKUPS_SEG seconds under CLAVE_CACHE_BACKUPS so that reloading
// the screen does not query the stores each time.
//
// Origins and their settings:
//   Local  VEL_S3_ENDPOINT, VEL_S3_ACCESS_KEY, VEL_S3_SECRET_KEY, VEL_S3_BUCKET
//          (each from the setting, else the environment variable of that
//          name), prefix "backups/", region "us-east-1";
//   Nube   VEL_R2_ENDPOINT, VEL_R2_ACCESS_KEY, VEL_R2_SECRET_KEY, VEL_R2_BUCKET
//          (settings only), prefix VEL_R2_PREFIJO ("brunvalden" when
//          missing), region "auto".
// Every page of the listing is read (ListObjectsV2 with its continuation
// tokens), so the newest copy shows however many older ones the store keeps.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/datetime.h"

namespace vel::ui::backups_nube {

inline constexpr std::string_view CLAVE_CACHE_BACKUPS = "vel_backups_nube_v1";
inline constexpr int CACHE_BACKUPS_SEG = 60;

struct Backup {
  std::string fichero;  // the key's last part, after the last "/"
  std::string destino;  // "Local" or "Nube"
  core::Instant fecha;  // last modified, UTC
  double tam_mb = 0;    // bytes / 1,048,576, rounded to two decimals
};

struct Listado {
  std::vector<Backup> backups;       // both origins, newest first
  std::vector<std::string> avisos;   // one per origin not configured or failing
};

// The cached listing, or a fresh one (then cached). Never raises: an origin
// that is not configured or does not answer becomes a notice and the other
// is still listed.
Listado listar_backups();

nlohmann::json a_json(const Listado& listado);
Listado de_json(const nlohmann::json& valor);

}  // namespace vel::ui::backups_nube
