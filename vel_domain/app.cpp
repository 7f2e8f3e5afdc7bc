/*
 * Gives the package's registration record, built once and then shared.
 */
#include "vel_domain/app.h"

namespace vel::domain {

const core::AppInfo& app_info() {
  static const core::AppInfo info{"vel_domain", "Brunvalden · Dominio"};
  return info;
}

}  // namespace vel::domain
