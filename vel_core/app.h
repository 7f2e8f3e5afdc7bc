#pragma once
#include <string>

namespace vel::core {

// An application package of the system: its label names its records on the wire
// ("vel_domain.Factura") and its chain of schema steps.
struct AppInfo {
  std::string label;
  std::string verbose_name;
};

}  // namespace vel::core
