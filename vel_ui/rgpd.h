#pragma once
// The customers' privacy policy: the version in force. A customer whose
// accepted version (Cliente::politica_version) differs is asked to accept it
// again in the portal; the customer screens record it with a consent.
#include <string_view>

namespace vel::ui {

inline constexpr std::string_view POLITICA_VERSION = "v1";

}  // namespace vel::ui
