#pragma once
// Named loggers of the process, on spdlog.
//
//   auto lg = vel::core::log::get("vel.sync.worker");
//   lg->info("Enviados {} cambios", n);
//
// Every logger writes to the same process sinks (standard error, plus any file
// added with add_file_sink()) with the line pattern
// "2024-05-01 10:00:00.123 info vel.sync.worker: mensaje". The level is common
// to all loggers: VEL_LOG_LEVEL ("debug", "info", "warning", "error") read at
// first use, info by default, changed by set_level(). Logging never throws.
#include <spdlog/logger.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::core::log {

enum class Level { debug, info, warning, error };

// The logger with that name; the same name always gives the same logger.
std::shared_ptr<spdlog::logger> get(std::string_view name);

void set_level(Level level);
Level level();
// "debug", "info", "warning" or "error", in any case; none for anything else.
std::optional<Level> parse_level(std::string_view text);

// Also writes every line, appended, to the file at `path` (its folder is
// created). False when the file cannot be opened; a file added twice is
// written once.
bool add_file_sink(const std::filesystem::path& path) noexcept;

// Outside text (a typed query, a header) made safe to put inside one log
// line: control characters become escapes ("\n", "\r", "\t", "\x1b"), so
// nobody can forge extra lines.
std::string one_line(std::string_view text);

// The message followed by the exception's type and text, since there is no
// traceback: "No se pudo enviar | std::runtime_error: boom". A null logger
// writes nothing.
void warning_exc(const std::shared_ptr<spdlog::logger>& logger, std::string_view message,
                 const std::exception& e) noexcept;
void error_exc(const std::shared_ptr<spdlog::logger>& logger, std::string_view message,
               const std::exception& e) noexcept;

// For tests: while it lives, every logger writes only into an in-memory buffer
// at the given level; the previous sinks and level come back when it ends.
class Capture {
 public:
  explicit Capture(Level level = Level::debug);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Everything written so far, one formatted line per record.
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vel::core::log
