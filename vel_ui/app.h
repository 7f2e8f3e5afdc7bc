#pragma once
#include "vel_core/app.h"

namespace vel::ui {

// Registration of the vel_ui package.
const core::AppInfo& app_info();

}  // namespace vel::ui
