/*
 * Supplies the package's registration record, built once on first call.
 */
#include "vel_api/app.h"

namespace vel::api {

const core::AppInfo& app_info() {
  static const core::AppInfo info{"vel_api", "Brunvalden · API y sincronización"};
  return info;
}

}  // namespace vel::api
