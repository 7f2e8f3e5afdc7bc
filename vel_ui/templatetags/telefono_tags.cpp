/*
 * Wraps the phone link helper for templates, turning its missing result into empty text.
 */
#include "vel_ui/templatetags/telefono_tags.h"

#include "vel_core/text.h"
#include "vel_ui/views/utilidades.h"

namespace vel::ui::tags {

std::string wa_link(std::string_view telefono, std::string_view texto) {
  if (core::text::strip(telefono).empty()) return "";
  return ui::wa_link(telefono, texto).value_or("");
}

}  // namespace vel::ui::tags
