#pragma once
#include "vel_core/app.h"

namespace vel::verifactu {

// Registration of the vel_verifactu package. It declares no database tables:
// the package is pure (no database, no network).
const core::AppInfo& app_info();

}  // namespace vel::verifactu
