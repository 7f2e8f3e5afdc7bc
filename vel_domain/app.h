#pragma once
#include "vel_core/app.h"

namespace vel::domain {

// Registration of the vel_domain package.
const core::AppInfo& app_info();

}  // namespace vel::domain
