/*
 * Collects validation messages by field and keeps a flat text of them ready for what(). Messages
 * enter through add(), which appends to entries_ and then calls rebuild_summary(), so the list and
 * the text stay in step; the constructors and merge() go through it too. The lookups and to_json()
 * only read entries_.
 */
#include "vel_core/errors.h"

#include <nlohmann/json.hpp>

namespace vel::core {

ValidationError::ValidationError(std::string message) { add(kNonField, std::move(message)); }

ValidationError::ValidationError(std::string field, std::string message) { add(field, std::move(message)); }

ValidationError::ValidationError(const std::map<std::string, Messages>& by_field) {
  for (const auto& [field, list] : by_field) {
    for (const auto& m : list) add(field, m);
  }
}

void ValidationError::add(std::string_view field, std::string message) {
  if (field.empty()) field = kNonField;
  auto it = entries_.begin();
  while (it != entries_.end() && it->first != field) ++it;
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(field), Messages{});
    it = std::prev(entries_.end());
  }
  it->second.push_back(std::move(message));
  rebuild_summary();
}

void ValidationError::merge(const ValidationError& other) {
  // add() can grow the very list being looped over and invalidate its iterators, so a self-merge
  // works from a copy; each message then appears twice.
  if (&other == this) {
    const ValidationError copy = other;
    merge(copy);
    return;
  }
  for (const auto& [field, list] : other.entries_) {
    for (const auto& m : list) add(field, m);
  }
}

bool ValidationError::has(std::string_view field) const {
  for (const auto& e : entries_) {
    if (e.first == field) return true;
  }
  return false;
}

const ValidationError::Messages& ValidationError::messages(std::string_view field) const {
  // A static empty list gives the returned reference something lasting to point to when the field
  // has no messages.
  static const Messages none;
  for (const auto& e : entries_) {
    if (e.first == field) return e.second;
  }
  return none;
}

std::vector<std::string> ValidationError::fields() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

nlohmann::json ValidationError::to_json() const {
  auto j = nlohmann::json::object();
  for (const auto& [field, list] : entries_) j[field] = list;
  return j;
}

void to_json(nlohmann::json& j, const ValidationError& e) { j = e.to_json(); }

// what() is noexcept and returns a pointer into summary_, so the text is built here beforehand; a
// pointer taken earlier may dangle after another add().
void ValidationError::rebuild_summary() {
  summary_.clear();
  for (const auto& [field, list] : entries_) {
    for (const auto& m : list) {
      if (!summary_.empty()) summary_ += "; ";
      if (field != kNonField) summary_.append(field).append(": ");
      summary_ += m;
    }
  }
}

}  // namespace vel::core
