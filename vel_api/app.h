#pragma once
#include "vel_core/app.h"

namespace vel::api {

// Registration of the vel_api package.
const core::AppInfo& app_info();

}  // namespace vel::api
