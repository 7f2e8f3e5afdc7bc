#include "vel_verifactu/app.h"

namespace vel::verifactu {

const core::AppInfo& app_info() {
  static const core::AppInfo info{"vel_verifactu", "VERI*FACTU"};
  return info;
}

}  // namespace vel::verifactu
