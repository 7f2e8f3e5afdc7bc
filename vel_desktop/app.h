#pragma once
#include "vel_core/app.h"

namespace vel::desktop {

// Registration of the vel_desktop package.
const core::AppInfo& app_info();

}  // namespace vel::desktop
