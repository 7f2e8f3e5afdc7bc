/*
 * Keeps the package's registration data in one function-local static object.
 */
#include "vel_verifactu/app.h"

namespace vel::verifactu {

const core::AppInfo& app_info() {
  static const core::AppInfo info{"vel_verifactu", "Brunvalden · SIF Verifactu"};
  return info;
}

}  // namespace vel::verifactu
