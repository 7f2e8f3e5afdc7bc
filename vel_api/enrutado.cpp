/*
 * Picks a database alias from two per-thread flags. Scope objects raise a flag and put back the
 * value they found, and the router reads both flags on each call, so work handed to another thread
 * starts with both off.
 */
#include "vel_api/enrutado.h"

#include <utility>

namespace vel::api {

namespace {
thread_local bool servidor = false;
thread_local bool separada = false;
}  // namespace

RutaSync::RutaSync(std::string local, std::string cloud) : local_(std::move(local)), cloud_(std::move(cloud)) {}

std::string RutaSync::operator()(std::string_view, core::db::Operation) const {
  if (servidor && separada && core::db::is_configured(cloud_)) return cloud_;
  return local_;
}

bool db_servidor_activa() noexcept { return servidor; }
bool db_separada_activa() noexcept { return separada; }

// Saving the old value lets scopes nest: an inner scope finds true and restores true, so the outer
// one keeps its switch.
UsarDbServidor::UsarDbServidor() noexcept : previo_(servidor) { servidor = true; }
UsarDbServidor::~UsarDbServidor() { servidor = previo_; }
UsarDbSeparada::UsarDbSeparada() noexcept : previo_(separada) { separada = true; }
UsarDbSeparada::~UsarDbSeparada() { separada = previo_; }

void instalar_rutas(const core::Settings& settings) {
  const auto& rutas = settings.get("DATABASE_ROUTERS");
  if (!rutas.is_array()) return;
  for (const auto& r : rutas) {
    if (r.is_string() && r.get<std::string>() == kNombreRutaSync) {
      core::db::set_router(RutaSync());
      return;
    }
  }
}

}  // namespace vel::api
