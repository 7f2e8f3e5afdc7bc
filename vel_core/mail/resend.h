#pragma once
// The backend of the Resend transactional e-mail API: one POST {base}/emails
// per message, JSON with from, to, cc, bcc, subject, text and html, and the
// API key as a bearer token. The key never appears in a log line or an error.
#include <memory>

#include "vel_core/httpclient/client.h"
#include "vel_core/mail/mail.h"

namespace vel::core::mail {

inline constexpr std::string_view kResendApiUrl = "https://api.resend.com";

struct ResendConfig {
  std::string api_key;
  // The API's base address (tests point it at a loopback fake).
  std::string base_url = std::string(kResendApiUrl);
  httpclient::Timeouts timeouts = {.connect = std::chrono::seconds(10),
                                   .read = std::chrono::seconds(30),
                                   .write = std::chrono::seconds(30),
                                   .total = std::chrono::seconds(60),
                                   .pool = std::chrono::seconds(30)};
  std::shared_ptr<httpclient::Transport> transport = nullptr;
};

class ResendBackend : public Backend {
 public:
  // ImproperlyConfigured without an API key.
  explicit ResendBackend(ResendConfig config);
  // MailError when the service refuses a message or cannot be reached; the
  // messages before it were sent.
  std::size_t send_messages(std::vector<EmailMessage>& messages) override;

  // The request body of one message.
  static nlohmann::json payload(const EmailMessage& message);

 private:
  ResendConfig config_;
  httpclient::Client client_;
};

}  // namespace vel::core::mail
