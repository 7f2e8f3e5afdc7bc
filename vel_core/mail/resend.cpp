/*
 * Turns mail messages into JSON POST requests, sent one after another. The constructor fixes the
 * key and base address; send_messages then builds each body with payload, posts it, and throws on
 * the first failure, so its count is returned only when the whole list went through.
 */
#include "vel_core/mail/resend.h"

#include "vel_core/log.h"

namespace vel::core::mail {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vel_core.mail"); }

// Drops empty entries, so ["a", "", "b"] becomes ["a", "b"]; an empty list stays a JSON array, not
// null.
nlohmann::json addresses(const std::vector<std::string>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& a : list)
    if (!a.empty()) out.push_back(a);
  return out;
}

// The service's own explanation ({"statusCode": 422, "message": "..."}), if any.
std::string service_message(const httpclient::Response& response) {
  const auto j = nlohmann::json::parse(response.body, nullptr, false);
  if (j.is_object() && j.contains("message") && j["message"].is_string()) return j["message"].get<std::string>();
  return {};
}

}  // namespace

// client_ is built from config_, not from the moved-from parameter, so config_ must stay declared
// first in the class.
ResendBackend::ResendBackend(ResendConfig config)
    : config_(std::move(config)), client_({.timeouts = config_.timeouts}, config_.transport) {
  if (config_.api_key.empty())
    throw ImproperlyConfigured("Falta la clave del servicio de correo (VEL_RESEND_API_KEY).");
  while (config_.base_url.ends_with('/')) config_.base_url.pop_back();
}

nlohmann::json ResendBackend::payload(const EmailMessage& message) {
  nlohmann::json body = {
      {"from", message.sender()}, {"to", addresses(message.to)}, {"subject", message.subject}, {"text", message.body}};
  if (const auto cc = addresses(message.cc); !cc.empty()) body["cc"] = cc;
  if (const auto bcc = addresses(message.bcc); !bcc.empty()) body["bcc"] = bcc;
  if (message.html) body["html"] = *message.html;
  return body;
}

// Nothing marks a message as sent: after a throw, passing the same list again sends the earlier
// ones twice.
std::size_t ResendBackend::send_messages(std::vector<EmailMessage>& messages) {
  std::size_t sent = 0;
  for (const auto& message : messages) {
    // Tested before the sender, so a message without recipients is skipped uncounted even if its
    // sender is empty.
    if (message.recipients().empty()) continue;
    if (message.sender().empty()) throw MailError("El mensaje no tiene remitente (DEFAULT_FROM_EMAIL vacío).");
    httpclient::Response response;
    try {
      response = client_.post_json(config_.base_url + "/emails", payload(message),
                                   {{"Authorization", "Bearer " + config_.api_key}});
    } catch (const httpclient::Error& e) {
      throw MailError(std::string("No se pudo contactar con el servicio de correo: ") + e.what());
    }
    if (!response.ok()) {
      std::string what = "El servicio de correo rechazó el mensaje (HTTP " + std::to_string(response.status) + ")";
      if (const auto detail = service_message(response); !detail.empty()) what += ": " + detail;
      throw MailError(what);
    }
    // The message is already accepted here: a body that is not JSON parses to a discarded value,
    // logs "?" and still counts.
    const auto j = nlohmann::json::parse(response.body, nullptr, false);
    logger()->debug("Correo enviado (id {})", j.is_object() ? j.value("id", std::string("?")) : std::string("?"));
    ++sent;
  }
  return sent;
}

}  // namespace vel::core::mail
