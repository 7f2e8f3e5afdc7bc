/*
 * Serializes a JSON value into a script element that page code can parse back to the same data.
 */
#include <string>
#include <string_view>

#include "vel_core/templates/engine.h"
#include "vel_core/text.h"

namespace vel::core::templates {

std::string json_script(const nlohmann::json& value, std::string_view element_id) {
  // Text that is not UTF-8 is written with U+FFFD rather than failing the page.
  const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out = "<script type=\"application/json\"";
  if (!element_id.empty()) out += " id=\"" + text::escape_html(element_id) + "\"";
  out += '>';
  out.reserve(out.size() + text.size() + 9);
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += "</script>";
  return out;
}

}  // namespace vel::core::templates
