#pragma once
// The database router of the test deployment (RutaSync), which runs a
// desktop and its cloud in one process: the desktop on its own alias (the
// default one), the cloud on the alias "cloud". Production nodes have one
// database each and no router.
//
// Two switches, local to the execution context, drive it: the server part
// (usar_db_servidor, around the cloud's work in the /sync/ views: apply,
// pull page, device lookup, watermark, file ownership) and separate databases
// (usar_db_separada, which only an in-process test transport turns on around
// a whole exchange). With both on and the cloud alias configured every read
// and write goes to the cloud; otherwise the router states no preference.
#include <string>
#include <string_view>
#include <utility>

#include "vel_core/db/registry.h"
#include "vel_core/settings.h"

namespace vel::api {

// Name of the router in the settings' DATABASE_ROUTERS.
inline constexpr std::string_view kNombreRutaSync = "vel_api.enrutado.RutaSync";

class RutaSync {
 public:
  // `local`: the alias answered when the switches are not both on (empty:
  // no preference, which is "default"); `cloud`: the server's alias.
  explicit RutaSync(std::string local = {}, std::string cloud = "cloud");
  std::string operator()(std::string_view record_label, core::db::Operation op) const;

 private:
  std::string local_;
  std::string cloud_;
};

bool db_servidor_activa() noexcept;
bool db_separada_activa() noexcept;

// Scopes: the switch is on while the object lives, and comes back to its
// previous value when it ends (also by an exception).
class UsarDbServidor {
 public:
  UsarDbServidor() noexcept;
  ~UsarDbServidor();
  UsarDbServidor(const UsarDbServidor&) = delete;
  UsarDbServidor& operator=(const UsarDbServidor&) = delete;

 private:
  bool previo_;
};

class UsarDbSeparada {
 public:
  UsarDbSeparada() noexcept;
  ~UsarDbSeparada();
  UsarDbSeparada(const UsarDbSeparada&) = delete;
  UsarDbSeparada& operator=(const UsarDbSeparada&) = delete;

 private:
  bool previo_;
};

template <class F>
decltype(auto) usar_db_servidor(F&& fn) {
  UsarDbServidor scope;
  return std::forward<F>(fn)();
}
template <class F>
decltype(auto) usar_db_separada(F&& fn) {
  UsarDbSeparada scope;
  return std::forward<F>(fn)();
}

// Installs RutaSync when the settings' DATABASE_ROUTERS names it.
void instalar_rutas(const core::Settings& settings);

}  // namespace vel::api
