#pragma once
// Management commands: plain functions with a name, a help text and options,
// run from `velmora-manage <command> [options]` or called from code.
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace vel::core {

// Where a command writes its report lines. Each line is written in one of the
// framework's styles; colours are used only when the stream is a terminal.
class CommandOutput {
 public:
  enum class Style { plain, success, warning, error, notice };

  CommandOutput(std::ostream& out, std::ostream& err, bool colour_out = false, bool colour_err = false);

  // Standard output and error of the process, coloured when each is a terminal
  // and NO_COLOR is unset.
  static CommandOutput terminal();
  // Discards everything: for commands that others call "silently".
  static CommandOutput& silent();

  void write(std::string_view line, Style style = Style::plain);
  void success(std::string_view line) { write(line, Style::success); }
  void warning(std::string_view line) { write(line, Style::warning); }
  void error(std::string_view line) { write(line, Style::error); }
  void notice(std::string_view line) { write(line, Style::notice); }
  // A line on the error stream (what a failing command says).
  void write_err(std::string_view line, Style style = Style::error);

 private:
  std::ostream* out_;
  std::ostream* err_;
  bool colour_out_;
  bool colour_err_;
};

// Raised by a command to stop with a message on standard error and a non-zero status.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& message, int status = 1)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

using CommandRunner = std::function<void(CommandOutput&)>;

struct Command {
  std::string name;
  std::string help;
  // Declares the command's options on its parser and returns the function that
  // runs it with the parsed values (captured by the returned closure).
  std::function<CommandRunner(CLI::App&)> setup;
};

class CommandRegistry {
 public:
  // Adds a command; a second command with the same name replaces the first.
  void add(Command command);
  const Command* find(std::string_view name) const;
  // Commands in name order.
  std::vector<const Command*> all() const;

 private:
  std::vector<Command> commands_;
};

// Runs a command from code with arguments as they would be typed after its name.
// Errors (unknown command, bad options, CommandError) are raised as CommandError.
void call_command(const CommandRegistry& registry, std::string_view name,
                  const std::vector<std::string>& args, CommandOutput& out);

// The command-line entry point: parses argv, runs the chosen command and returns
// the process status. Problems go to `out`'s error stream.
// `prepare` runs once a command has been chosen and its options parsed, before
// it runs (the program loads its settings and databases there, so `--help`
// touches nothing); an exception from it fails the command like its own.
int run_command_line(const CommandRegistry& registry, int argc, const char* const* argv, CommandOutput& out,
                     std::string_view program = "velmora-manage",
                     const std::function<void(const Command&)>& prepare = {});

// The platform's own commands (`version`).
void register_core_commands(CommandRegistry& registry);

}  // namespace vel::core
