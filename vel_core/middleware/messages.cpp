/*
 * Keeps a request's flash messages in a Storage object that the middleware creates, attaches to
 * the request and writes back to the session once the view has answered. Adding only queues a
 * message in memory, and the session is first consulted when somebody reads or when queued
 * messages must be merged with stored ones. The flags used_ and added_ decide what the final write
 * does. The session middleware must run outside this one, since the storage holds a reference to
 * its session.
 */
#include "vel_core/middleware/messages.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "vel_core/middleware/sessions.h"

namespace vel::core::middleware {

namespace {

constexpr std::string_view kAttribute = "messages";

// The stored numbers are the enum's own values; any other number gives nothing, so load() drops
// that entry.
std::optional<MessageLevel> level_from(int n) {
  switch (n) {
    case 20:
      return MessageLevel::info;
    case 25:
      return MessageLevel::success;
    case 30:
      return MessageLevel::warning;
    case 40:
      return MessageLevel::error;
    default:
      return std::nullopt;
  }
}

// The request's messages: those read from the session and those added now.
class Storage {
 public:
  explicit Storage(sessions::Session& session) : session_(session) {}

  void add(Message m) {
    queued_.push_back(std::move(m));
    added_ = true;
  }

  // Moves the queue behind the loaded messages, so a second read in the same request returns the
  // earlier ones again plus those added in between.
  std::vector<Message> read() {
    load();
    used_ = true;
    loaded_msgs_.insert(loaded_msgs_.end(), queued_.begin(), queued_.end());
    queued_.clear();
    return loaded_msgs_;
  }

  // Writes back what the next request must see.
  void update() {
    // After a read only the messages queued since then survive: add A, read, add B leaves just B.
    if (used_) {
      store(queued_);
    } else if (added_) {
      // Nobody read, so the stored messages must be loaded and put first, or the write would
      // replace them. With neither flag set the session is not touched at all.
      load();
      std::vector<Message> all = loaded_msgs_;
      all.insert(all.end(), queued_.begin(), queued_.end());
      store(all);
    }
  }

 private:
  void load() {
    if (loaded_) return;
    // Set before the session is looked at, so that a missing or unusable list is not fetched
    // again.
    loaded_ = true;
    const nlohmann::json stored = session_.get(kMessagesSessionKey);
    if (!stored.is_array()) return;
    for (const auto& item : stored) {
      // A malformed entry is dropped, never fatal.
      if (!item.is_array() || item.size() != 2 || !item[0].is_number_integer() || !item[1].is_string()) continue;
      if (const auto level = level_from(item[0].get<int>()))
        loaded_msgs_.push_back({*level, item[1].get<std::string>()});
    }
  }

  void store(const std::vector<Message>& msgs) {
    if (msgs.empty()) {
      // An empty list is kept as no key at all, and erase() is called only when there is one to
      // remove.
      if (session_.contains(kMessagesSessionKey)) session_.erase(kMessagesSessionKey);
      return;
    }
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : msgs) out.push_back({static_cast<int>(m.level), m.text});
    session_.set(std::string(kMessagesSessionKey), std::move(out));
  }

  sessions::Session& session_;
  std::vector<Message> loaded_msgs_;
  std::vector<Message> queued_;
  bool loaded_ = false;
  bool used_ = false;
  bool added_ = false;
};

using StoragePtr = std::shared_ptr<Storage>;

Storage& storage(http::Request& request) {
  StoragePtr* s = request.attributes.get<StoragePtr>(kAttribute);
  if (s == nullptr) throw std::logic_error("La petición no pasó por el middleware de mensajes");
  return **s;
}

}  // namespace

std::string_view Message::tag() const {
  switch (level) {
    case MessageLevel::info:
      return "info";
    case MessageLevel::success:
      return "success";
    case MessageLevel::warning:
      return "warning";
    case MessageLevel::error:
      return "error";
  }
  return "info";
}

void add_message(http::Request& request, MessageLevel level, std::string text) {
  storage(request).add({level, std::move(text)});
}

std::vector<Message> messages(http::Request& request) { return storage(request).read(); }

http::Middleware messages_middleware() {
  return [](http::Request& request, const http::Handler& next) {
    auto s = std::make_shared<Storage>(session(request));
    request.attributes.set<StoragePtr>(std::string(kAttribute), s);
    http::Response response = next(request);
    // Runs before control returns to the session middleware, which saves the change. An exception
    // from next skips it and nothing is written back.
    s->update();
    return response;
  };
}

}  // namespace vel::core::middleware
