/*
 * Hands out one registration record, built on the first call and shared.
 */
#include "vel_ui/app.h"

namespace vel::ui {

const core::AppInfo& app_info() {
  static const core::AppInfo info{"vel_ui", "Brunvalden UI compartida"};
  return info;
}

}  // namespace vel::ui
