/*
 * Keeps the package's registration data in one static, built on first use.
 */
#include "vel_server/app.h"

namespace vel::server {

const core::AppInfo& app_info() {
  static const core::AppInfo info{"vel_server", "Servidor"};
  return info;
}

}  // namespace vel::server
