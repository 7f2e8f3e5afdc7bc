#pragma once
// Outgoing e-mail: a message type, backends that deliver lists of messages,
// and send_mail() through the deployment's configured backend (the setting
// EMAIL_BACKEND: "console" when absent, "locmem", or a name a package
// registers at start).
//
//   mail::send_mail("Su vehículo está listo", "Puede pasar a recogerlo.", "", {"cliente@example.com"});
//
// Every message, whichever way it was built, reaches the delivery through a
// backend's send_messages(), the single point where wrappers (such as an
// archive copy) act.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vel_core/settings.h"

namespace vel::core::mail {

struct EmailMessage {
  std::string subject{};
  // The plain-text body.
  std::string body{};
  // Empty: the setting DEFAULT_FROM_EMAIL.
  std::string from_email{};
  std::vector<std::string> to{};
  std::vector<std::string> cc{};
  std::vector<std::string> bcc{};
  // An HTML alternative of the body.
  std::optional<std::string> html{};

  // to, cc and bcc, in that order, empty entries left out.
  std::vector<std::string> recipients() const;
  // from_email, else DEFAULT_FROM_EMAIL of the installed settings.
  std::string sender() const;
};

// A delivery that failed (refused by the mail service, unreachable, ...).
class MailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Delivers the messages and returns how many were sent; a message without
  // recipients is skipped and not counted. Backends and wrappers may change
  // the messages (the archive copy adds itself to their hidden copies).
  virtual std::size_t send_messages(std::vector<EmailMessage>& messages) = 0;
};

// Keeps every message in the process's outbox; nothing is sent.
class MemoryBackend : public Backend {
 public:
  std::size_t send_messages(std::vector<EmailMessage>& messages) override;
};
// The messages the memory backends of this process kept, oldest first.
std::vector<EmailMessage> outbox();
void clear_outbox();

// Writes each message to a stream (standard output by default); nothing is sent.
class ConsoleBackend : public Backend {
 public:
  ConsoleBackend();
  explicit ConsoleBackend(std::ostream& out);
  std::size_t send_messages(std::vector<EmailMessage>& messages) override;

 private:
  std::ostream* out_;
};

using BackendFactory = std::function<std::unique_ptr<Backend>(const Settings&)>;
// Backends by their EMAIL_BACKEND name; "console" and "locmem" are built in.
void register_backend(std::string name, BackendFactory factory);

// A new backend as the settings configure it; ImproperlyConfigured for an
// unknown name.
std::unique_ptr<Backend> get_connection(const Settings& settings);
std::unique_ptr<Backend> get_connection();

// Sends one message through `connection`, else the configured backend; the
// number of messages sent (0 or 1). Errors of the backend reach the caller.
std::size_t send_mail(std::string subject, std::string body, std::string from_email, std::vector<std::string> to,
                      std::optional<std::string> html = std::nullopt, Backend* connection = nullptr);

}  // namespace vel::core::mail
