/*
 * Adds the archive address to outgoing mail by wrapping another backend. The two concrete classes
 * only choose the inner backend; send_messages() edits the messages and then passes them on.
 * registrar() ties names to factories, so it must run before a backend is looked up by name.
 */
#include "vel_server/correo.h"

#include <algorithm>

namespace vel::server::correo {

std::string direccion_copia() {
  const core::Settings& s = core::settings();
  // Presence decides, not content: a setting defined as '' hides the environment variable and so
  // turns the copy off.
  if (s.has("VEL_CORREO_COPIA")) return s.str("VEL_CORREO_COPIA");
  return core::env_get(core::process_env(), "VEL_CORREO_COPIA", "");
}

MixinCopiaOculta::MixinCopiaOculta(std::unique_ptr<core::mail::Backend> backend) : backend_(std::move(backend)) {}

std::size_t MixinCopiaOculta::send_messages(std::vector<core::mail::EmailMessage>& messages) {
  const std::string copia = direccion_copia();
  if (!copia.empty()) {
    // Edits the caller's own messages, so sending the same vector again finds the address and adds
    // nothing.
    for (auto& message : messages) {
      if (std::find(message.bcc.begin(), message.bcc.end(), copia) == message.bcc.end()) message.bcc.push_back(copia);
    }
  }
  return backend_->send_messages(messages);
}

BackendResendConCopia::BackendResendConCopia(core::mail::ResendConfig config)
    : MixinCopiaOculta(std::make_unique<core::mail::ResendBackend>(std::move(config))) {}

BackendPruebaLocal::BackendPruebaLocal() : MixinCopiaOculta(std::make_unique<core::mail::MemoryBackend>()) {}

void registrar() {
  core::mail::register_backend(std::string(kBackendResendConCopia), [](const core::Settings& settings) {
    return std::make_unique<BackendResendConCopia>(
        core::mail::ResendConfig{.api_key = settings.str("VEL_RESEND_API_KEY"),
                                 .base_url = settings.str("RESEND_API_URL", core::mail::kResendApiUrl)});
  });
  core::mail::register_backend(std::string(kBackendPruebaLocal),
                               [](const core::Settings&) { return std::make_unique<BackendPruebaLocal>(); });
}

}  // namespace vel::server::correo
