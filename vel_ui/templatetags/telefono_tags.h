#pragma once
// WhatsApp chat addresses for the phone buttons of the screens.
//
// In the templates: the view puts wa_link() of each phone in the row's
// context ({{#wa}}<a href="{{wa}}">…{{/wa}}; '' hides the button).
#include <string>
#include <string_view>

namespace vel::ui::tags {

// The chat address of ui::wa_link, or '' when the phone is empty or does not
// normalise.
std::string wa_link(std::string_view telefono, std::string_view texto = "");

}  // namespace vel::ui::tags
