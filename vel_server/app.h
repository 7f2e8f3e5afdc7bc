#pragma once
#include "vel_core/app.h"

namespace vel::server {

// Registration of the vel_server package.
const core::AppInfo& app_info();

}  // namespace vel::server
