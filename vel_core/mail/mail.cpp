/*
 * Builds one-message deliveries and passes them to a backend chosen by name from a registry of
 * factories. send_mail() uses the connection it is given or else asks get_connection() for a new
 * one, which reads the name from the settings. The two backends here deliver nothing outside the
 * process: one stores copies in a shared outbox, the other prints to a stream. Both skip messages
 * without recipients and return the number they handled.
 */
#include "vel_core/mail/mail.h"

#include <iostream>
#include <mutex>

#include "vel_core/named_factories.h"

namespace vel::core::mail {

namespace {

struct Outbox {
  std::mutex mutex;
  std::vector<EmailMessage> messages;
};

// Allocated once and never destroyed, so it stays usable during static destruction. All memory
// backends share it, which lets outbox() show messages sent through a backend that no longer
// exists.
Outbox& the_outbox() {
  static Outbox* o = new Outbox;
  return *o;
}

NamedFactories<std::unique_ptr<Backend>>& registry() {
  // Both built-in factories ignore the settings they receive.
  static auto* r = new NamedFactories<std::unique_ptr<Backend>>(
      "Backend de correo", {{"console", [](const Settings&) { return std::make_unique<ConsoleBackend>(); }},
                            {"locmem", [](const Settings&) { return std::make_unique<MemoryBackend>(); }}});
  return *r;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) {
    // Skipping here keeps stray separators out: "a", "", "b" gives "a, b".
    if (item.empty()) continue;
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

std::vector<std::string> EmailMessage::recipients() const {
  std::vector<std::string> all;
  for (const auto* list : {&to, &cc, &bcc})
    for (const auto& address : *list)
      if (!address.empty()) all.push_back(address);
  return all;
}

std::string EmailMessage::sender() const {
  // Resolved at each call from the installed settings, not from those a backend was created with.
  return from_email.empty() ? settings().str("DEFAULT_FROM_EMAIL") : from_email;
}

std::size_t MemoryBackend::send_messages(std::vector<EmailMessage>& messages) {
  auto& o = the_outbox();
  // Held for the whole list, so the messages of one call stay together in the outbox.
  std::lock_guard lock(o.mutex);
  std::size_t sent = 0;
  for (const auto& m : messages) {
    if (m.recipients().empty()) continue;
    o.messages.push_back(m);
    ++sent;
  }
  return sent;
}

std::vector<EmailMessage> outbox() {
  auto& o = the_outbox();
  std::lock_guard lock(o.mutex);
  // The copy is made under the lock, so the caller can read it while others keep sending.
  return o.messages;
}

void clear_outbox() {
  auto& o = the_outbox();
  std::lock_guard lock(o.mutex);
  o.messages.clear();
}

ConsoleBackend::ConsoleBackend() : out_(&std::cout) {}
// Only the address is kept: the stream must outlive the backend.
ConsoleBackend::ConsoleBackend(std::ostream& out) : out_(&out) {}

std::size_t ConsoleBackend::send_messages(std::vector<EmailMessage>& messages) {
  // Static, hence shared by all console backends, since several may write to the same stream.
  static std::mutex write_mutex;  // one message's lines never interleave with another's
  std::size_t sent = 0;
  for (const auto& m : messages) {
    if (m.recipients().empty()) continue;
    std::lock_guard lock(write_mutex);
    std::ostream& out = *out_;
    out << "From: " << m.sender() << "\n";
    if (!m.to.empty()) out << "To: " << joined(m.to) << "\n";
    if (!m.cc.empty()) out << "Cc: " << joined(m.cc) << "\n";
    if (!m.bcc.empty()) out << "Bcc: " << joined(m.bcc) << "\n";
    out << "Subject: " << m.subject << "\n\n" << m.body << "\n";
    if (m.html) out << "\n[text/html]\n" << *m.html << "\n";
    out << std::string(79, '-') << "\n";
    out.flush();
    ++sent;
  }
  return sent;
}

// The factory runs on each get_connection() that asks for its name, not at registration.
void register_backend(std::string name, BackendFactory factory) { registry().add(std::move(name), std::move(factory)); }

std::unique_ptr<Backend> get_connection(const Settings& settings) {
  return registry().create(settings.str("EMAIL_BACKEND", "console"), settings);
}

std::unique_ptr<Backend> get_connection() { return get_connection(settings()); }

std::size_t send_mail(std::string subject, std::string body, std::string from_email, std::vector<std::string> to,
                      std::optional<std::string> html, Backend* connection) {
  // A local list of one, because send_messages() takes a modifiable reference and may change its
  // messages. The hidden and visible copies start empty.
  std::vector<EmailMessage> messages{{.subject = std::move(subject),
                                      .body = std::move(body),
                                      .from_email = std::move(from_email),
                                      .to = std::move(to),
                                      .html = std::move(html)}};
  if (connection) return connection->send_messages(messages);
  // The temporary backend lives until the end of this statement, so it outlasts the delivery.
  return get_connection()->send_messages(messages);
}

}  // namespace vel::core::mail
