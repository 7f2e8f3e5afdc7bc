#pragma once
#include "vel_core/app.h"

namespace vel::verifactu {

// Registration of the vel_verifactu package.
const core::AppInfo& app_info();

}  // namespace vel::verifactu
