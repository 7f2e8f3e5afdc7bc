/*
 * Builds the package's registration data once, on the first call.
 */
#include "vel_desktop/app.h"

namespace vel::desktop {

const core::AppInfo& app_info() {
  static const core::AppInfo info{"vel_desktop", "Escritorio"};
  return info;
}

}  // namespace vel::desktop
