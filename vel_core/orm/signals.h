#pragma once
// Save and delete signals. Receivers are connected once per dispatch id:
// connecting again with the same id is a no-op. A receiver may be limited to
// one sender (a canonical label).
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vel::core::orm {

class Record;

struct SignalArgs {
  Record& record;
  std::string_view alias;
  bool created = false;  // post_save: the row was inserted
  bool raw = false;      // written by save_raw (sync apply): values exactly as given
  // Fields written, when the save was limited to some; null otherwise.
  const std::vector<std::string>* update_fields = nullptr;
};

class Signal {
 public:
  using Receiver = std::function<void(const SignalArgs&)>;

  void connect(Receiver receiver, std::string dispatch_id, std::string sender_label = {});
  // False when nothing was connected under that id.
  bool disconnect(std::string_view dispatch_id);
  // Calls the receivers in connection order; an exception from one stops
  // the sending and propagates (as the save it belongs to fails with it).
  void send(const SignalArgs& args) const;
  bool has_receivers() const noexcept;

 private:
  struct Entry {
    std::string dispatch_id;
    std::string sender;
    Receiver receiver;
  };
  using List = std::vector<Entry>;
  mutable std::mutex mutex_;
  std::shared_ptr<const List> list_;  // null: none (constant-initialised, so usable at any time)
};

namespace signals {
inline Signal pre_save;
inline Signal post_save;
inline Signal post_delete;
}  // namespace signals

}  // namespace vel::core::orm
