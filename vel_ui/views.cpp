/*
 * Finds the workshop of a screen request and builds click-to-chat links from stored phone numbers.
 */
#include "vel_ui/views.h"

#include "vel_core/errors.h"
#include "vel_core/text.h"
#include "vel_domain/services/identidad.h"
#include "vel_ui/tenant.h"

namespace vel::ui {

namespace {

constexpr std::string_view kWhatsApp = "https://wa.me/";

}  // namespace

std::optional<domain::Taller> _taller(const core::http::Request& request) { return taller_de_request(request, true); }

std::optional<std::string> wa_link(std::string_view telefono, std::string_view texto) {
  std::string e164;
  try {
    e164 = domain::services::normalizar_telefono(telefono);
  } catch (const core::DomainError&) {
    return std::nullopt;
  }
  // Letters, digits, "-", ".", "_", "~" and "/" stay; every other byte is %XX.
  return std::string(kWhatsApp) + e164.substr(1) + "?text=" + core::text::percent_encode(texto, "/");
}

}  // namespace vel::ui
