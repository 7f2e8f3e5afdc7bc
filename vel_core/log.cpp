/*
 * Hands out named spdlog loggers that share one distribution sink, so the place where lines go can
 * be switched in one spot without touching the loggers already handed out. A single State object
 * holds the loggers, the level, the process sinks and the stack of captures, and its mutex guards
 * every change to them. Log calls skip that mutex and go from the logger through the distribution
 * sink to its current outputs. A change of outputs goes through apply_sinks() and a change of
 * level after construction through apply_level(), both made with the mutex held.
 */
#include "vel_core/log.h"

#include <cxxabi.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <typeinfo>

namespace vel::core::log {

namespace {

// Set on each output sink rather than on the loggers, because the distribution sink passes the raw
// record on and every output formats it for itself.
constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S.%e %l %n: %v";

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  // Reached only by a value outside the enumeration, which is treated as info.
  return spdlog::level::info;
}

// Keeps the formatted lines in memory, for Capture.
class BufferSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    // This is the base sink's own mutex, which it also holds while calling sink_it_(), so a reader
    // gets whole lines even while other threads log.
    std::lock_guard<std::mutex> lock(mutex_);
    return buffer_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    buffer_.append(out.data(), out.size());
  }
  // Nothing to do: the text is already in the buffer when sink_it_() returns.
  void flush_() override {}

 private:
  std::string buffer_;
};

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// Every logger writes into one distribution sink, whose outputs are either the
// process sinks or, while a Capture lives, the newest capture buffer.
struct State {
  std::mutex mutex;
  // The transparent comparator lets get() look up a string_view without building a string first.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Kept apart from the sinks in `dist`, so that they can be put back after a capture has replaced
  // them.
  std::vector<SinkPtr> process_sinks;
  // Absolute, normalized paths of the files already added; add_file_sink() searches it for
  // duplicates.
  std::vector<std::filesystem::path> files;
  std::vector<std::shared_ptr<BufferSink>> captures;
  // Remembered here as well as in each logger, because loggers created later start from it.
  Level level = Level::info;

  State() {
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern(kPattern);
    process_sinks.push_back(err);
    // An unset or unrecognized variable leaves info. parse_level() does not use state(), which
    // matters because this runs while state() is still initializing its static object.
    if (const char* env = std::getenv("VEL_LOG_LEVEL")) level = parse_level(env).value_or(Level::info);
    apply_sinks();
  }

  // Caller holds `mutex` (or is the constructor).
  void apply_sinks() {
    if (captures.empty()) {
      dist->set_sinks(process_sinks);
    } else {
      dist->set_sinks({captures.back()});
    }
  }

  // Caller holds `mutex`, since the walk over `loggers` must not meet an insertion by get().
  void apply_level(Level l) {
    level = l;
    for (auto& [name, logger] : loggers) logger->set_level(to_spdlog(l));
  }
};

// Never destroyed, so that code running during static destruction can still log.
State& state() {
  static State* s = new State();
  return *s;
}

// The reference to a polymorphic type makes typeid give the dynamic type, so a std::runtime_error
// caught as std::exception is still named as such. The demangler allocates its result with malloc,
// hence the free(); when it fails, the raw name is used and freeing null does nothing.
std::string demangled_type(const std::exception& e) {
  const char* raw = typeid(e).name();
  int status = 0;
  char* nice = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = (status == 0 && nice) ? nice : raw;
  std::free(nice);
  return out;
}

void log_exc(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
             std::string_view message, const std::exception& e) noexcept {
  if (!logger) return;
  try {
    // Checked first so that a dropped record does not pay for demangling.
    if (!logger->should_log(level)) return;
    // The message goes in as an argument, not as the format, so braces inside it are printed as
    // they are.
    logger->log(level, "{} | {}: {}", message, demangled_type(e), e.what());
  } catch (...) {
    // A log line is never worth an exception.
  }
}

}  // namespace

// Lookup and insertion happen under one lock, so two threads asking for a new name at once get the
// same logger.
std::shared_ptr<spdlog::logger> get(std::string_view name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (auto it = s.loggers.find(name); it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), s.dist);
  logger->set_level(to_spdlog(s.level));
  // Every record is flushed, so nothing is lost when the process ends abruptly.
  logger->flush_on(spdlog::level::trace);
  s.loggers.emplace(std::string(name), logger);
  return logger;
}

void set_level(Level level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.apply_level(level);
}

Level level() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.level;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t == "debug") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warning") return Level::warning;
  if (t == "error") return Level::error;
  return std::nullopt;
}

bool add_file_sink(const std::filesystem::path& path) noexcept {
  try {
    std::error_code ec;
    // Makes different spellings of one path compare equal: "logs/./a.log" and "logs/a.log" give
    // the same key.
    std::filesystem::path key = std::filesystem::absolute(path, ec);
    if (ec) key = path;
    key = key.lexically_normal();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (std::find(s.files.begin(), s.files.end(), key) != s.files.end()) return true;
    // Opening the file can throw, so it comes before either list is changed; after a failure the
    // path is not registered and a later call tries again.
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(key.string(), false);
    sink->set_pattern(kPattern);
    s.process_sinks.push_back(sink);
    s.files.push_back(key);
    // During a capture this keeps the buffer as the only output, and the new file starts receiving
    // lines once the last capture ends.
    s.apply_sinks();
    return true;
  } catch (...) {
    return false;
  }
}

void warning_exc(const std::shared_ptr<spdlog::logger>& logger, std::string_view message,
                 const std::exception& e) noexcept {
  log_exc(logger, spdlog::level::warn, message, e);
}

std::string one_line(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // As unsigned, the bytes of UTF-8 sequences are 0x80 or more and pass through unchanged; as a
    // signed char they could be negative and be taken for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // High digit, then low: 0x1b gives kHex[1] and kHex[11], written as \x1b.
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

void error_exc(const std::shared_ptr<spdlog::logger>& logger, std::string_view message,
               const std::exception& e) noexcept {
  log_exc(logger, spdlog::level::err, message, e);
}

struct Capture::Impl {
  std::shared_ptr<BufferSink> sink = std::make_shared<BufferSink>();
  Level previous_level = Level::info;
};

Capture::Capture(Level level) : impl_(std::make_unique<Impl>()) {
  impl_->sink->set_pattern(kPattern);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Must be read before apply_level() overwrites it. With captures nested, the inner one saves the
  // outer one's level.
  impl_->previous_level = s.level;
  s.captures.push_back(impl_->sink);
  s.apply_sinks();
  s.apply_level(level);
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Removed by identity and not by popping the last one, so ending an older capture leaves the
  // newest as the output.
  s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), impl_->sink), s.captures.end());
  s.apply_sinks();
  s.apply_level(impl_->previous_level);
}

std::string Capture::text() const { return impl_->sink->text(); }

// Cuts at each newline without adding an empty last entry: "a\nb\n" gives "a" and "b", then start
// reaches 4, the size, and the loop ends. A record whose message holds a newline takes up several
// entries.
std::vector<std::string> Capture::lines() const {
  std::vector<std::string> out;
  const std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace vel::core::log
