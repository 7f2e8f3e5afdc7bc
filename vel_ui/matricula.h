#pragma once
// Number plates as the screens store, search and compare them.
#include <string>
#include <string_view>

namespace vel::ui::matricula {

// Upper case with every blank and hyphen removed ("12-34 abc" -> "1234ABC");
// nothing gives "".
std::string normaliza(std::string_view matricula);

}  // namespace vel::ui::matricula
