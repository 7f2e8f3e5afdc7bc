/*
 * Keeps receivers in a shared list that is never modified once published: connecting and
 * disconnecting edit a copy and swap the pointer under the mutex.
 */
#include "vel_core/orm/signals.h"

#include <algorithm>

#include "vel_core/orm/record.h"

namespace vel::core::orm {

void Signal::connect(Receiver receiver, std::string dispatch_id, std::string sender_label) {
  std::lock_guard lock(mutex_);
  if (list_) {
    for (const auto& e : *list_) {
      if (e.dispatch_id == dispatch_id) return;
    }
  }
  auto next = list_ ? std::make_shared<List>(*list_) : std::make_shared<List>();
  next->push_back({std::move(dispatch_id), std::move(sender_label), std::move(receiver)});
  list_ = std::move(next);
}

bool Signal::disconnect(std::string_view dispatch_id) {
  std::lock_guard lock(mutex_);
  if (!list_) return false;
  auto next = std::make_shared<List>(*list_);
  const auto before = next->size();
  std::erase_if(*next, [&](const Entry& e) { return e.dispatch_id == dispatch_id; });
  if (next->size() == before) return false;
  list_ = std::move(next);
  return true;
}

bool Signal::has_receivers() const noexcept {
  std::lock_guard lock(mutex_);
  return list_ && !list_->empty();
}

// The mutex is held only to take the pointer, so a receiver may itself connect or disconnect
// without deadlock. Such changes show from the next send, as this one walks its own snapshot.
void Signal::send(const SignalArgs& args) const {
  std::shared_ptr<const List> list;
  {
    std::lock_guard lock(mutex_);
    list = list_;
  }
  if (!list || list->empty()) return;
  const std::string& label = args.record.meta().label;
  for (const auto& e : *list) {
    // An empty sender hears every record type.
    if (!e.sender.empty() && e.sender != label) continue;
    e.receiver(args);
  }
}

}  // namespace vel::core::orm
