#include "vel_api/app.h"

namespace vel::api {

const core::AppInfo& app_info() {
  static const core::AppInfo info{"vel_api", "Sincronización"};
  return info;
}

}  // namespace vel::api
