/*
 * Keeps the process-wide access to the accepted terms version and decides whether the welcome is
 * still due. Reading tolerates a missing or failing source and yields an empty version, while
 * recording reports both cases by exception.
 */
#include "vel_ui/legal.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "vel_core/log.h"
#include "vel_core/settings.h"

namespace vel::ui {

namespace {

struct Estado {
  std::mutex mutex;
  std::shared_ptr<const FuenteOnboarding> fuente;
};

Estado& estado() {
  static Estado e;
  return e;
}

// Hands out a shared copy so that the callbacks run without the mutex, and a source replaced
// meanwhile lives until its call ends.
std::shared_ptr<const FuenteOnboarding> fuente_actual() {
  auto& e = estado();
  std::lock_guard lock(e.mutex);
  return e.fuente;
}

}  // namespace

void registrar_fuente_onboarding(FuenteOnboarding fuente) {
  auto& e = estado();
  std::lock_guard lock(e.mutex);
  // A source with neither function clears the registration.
  e.fuente = (fuente.leer || fuente.marcar) ? std::make_shared<const FuenteOnboarding>(std::move(fuente)) : nullptr;
}

std::string onboarding_aceptado() {
  const auto fuente = fuente_actual();
  if (!fuente || !fuente->leer) return {};
  try {
    return fuente->leer();
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel_ui.legal"), "No se pudo leer la aceptación de los términos", e);
    return {};
  }
}

void marcar_onboarding(std::string_view version) {
  const auto fuente = fuente_actual();
  if (!fuente || !fuente->marcar)
    throw std::runtime_error("No hay fichero de instalación donde registrar los términos");
  fuente->marcar(version);
}

bool onboarding_pendiente() {
  return core::settings().flag("VEL_OUTBOX_ACTIVO") && onboarding_aceptado() != TERMINOS_VERSION;
}

}  // namespace vel::ui
