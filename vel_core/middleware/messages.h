#pragma once
// Flash messages: short notices for the next page the user sees ("Cliente
// guardado"), kept in the session under "_messages" until they are read.
//
// A view adds messages; reading them (messages()) consumes them: after a
// response they are gone from the session, except those added after the
// read, which wait for the next page. Messages nobody read stay.
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/http/handler.h"

namespace vel::core::middleware {

inline constexpr std::string_view kMessagesSessionKey = "_messages";

enum class MessageLevel { info = 20, success = 25, warning = 30, error = 40 };

struct Message {
  MessageLevel level = MessageLevel::info;
  std::string text;

  // "info", "success", "warning" or "error" (for CSS classes).
  std::string_view tag() const;
  friend bool operator==(const Message&, const Message&) = default;
};

// Needs the messages middleware (std::logic_error otherwise).
void add_message(http::Request& request, MessageLevel level, std::string text);
inline void info(http::Request& r, std::string text) { add_message(r, MessageLevel::info, std::move(text)); }
inline void success(http::Request& r, std::string text) { add_message(r, MessageLevel::success, std::move(text)); }
inline void warning(http::Request& r, std::string text) { add_message(r, MessageLevel::warning, std::move(text)); }
inline void error(http::Request& r, std::string text) { add_message(r, MessageLevel::error, std::move(text)); }

// Every pending message, oldest first, marking them read.
std::vector<Message> messages(http::Request& request);

// After the session middleware.
http::Middleware messages_middleware();

}  // namespace vel::core::middleware
