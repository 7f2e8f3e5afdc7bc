#pragma once
// The mail backends of the deployments. Every outgoing message carries a
// hidden copy to the archive address VEL_CORREO_COPIA, added where all mail
// passes: the backend's send_messages().
//
//   BackendResendConCopia  the archive copy over the Resend API backend
//                          (cloud, when VEL_RESEND_API_KEY is set)
//   BackendPruebaLocal     the archive copy over the in-memory backend
//                          (selected by no deployment: nothing is sent)
#include <memory>

#include "vel_core/mail/mail.h"
#include "vel_core/mail/resend.h"

namespace vel::server::correo {

inline constexpr std::string_view kBackendResendConCopia = "vel_server.correo.BackendResendConCopia";
inline constexpr std::string_view kBackendPruebaLocal = "vel_server.correo.BackendPruebaLocal";

// The archive address: the setting VEL_CORREO_COPIA when the deployment
// defines it, else the environment variable of that name, else ''.
std::string direccion_copia();

// Adds the archive address to the hidden copies of every message (once: not
// when the list already holds exactly that text), then hands the messages to
// the wrapped backend and returns its count. With no archive address the
// messages go unchanged.
class MixinCopiaOculta : public core::mail::Backend {
 public:
  explicit MixinCopiaOculta(std::unique_ptr<core::mail::Backend> backend);
  std::size_t send_messages(std::vector<core::mail::EmailMessage>& messages) override;

 private:
  std::unique_ptr<core::mail::Backend> backend_;
};

class BackendResendConCopia : public MixinCopiaOculta {
 public:
  explicit BackendResendConCopia(core::mail::ResendConfig config);
};

class BackendPruebaLocal : public MixinCopiaOculta {
 public:
  BackendPruebaLocal();
};

// Registers both backends under their EMAIL_BACKEND names (idempotent). The
// Resend one takes its key from VEL_RESEND_API_KEY and its base address from
// RESEND_API_URL.
void registrar();

}  // namespace vel::server::correo
