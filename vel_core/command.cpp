/*
 * Runs named commands, either from program code through call_command or from process arguments
 * through run_command_line. Both keep one order: a command's setup receives a CLI11 app and
 * returns a runner, the arguments are parsed, and only then is the runner called with the output
 * to write to. They differ on failure: call_command throws to its caller, while run_command_line
 * prints the message and returns an exit status.
 */
#include "vel_core/command.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <ostream>

#include "vel_core/version.h"

namespace vel::core {

namespace {

const char* colour_code(CommandOutput::Style style) {
  switch (style) {
    case CommandOutput::Style::success: return "\033[32;1m";
    case CommandOutput::Style::warning: return "\033[33m";
    case CommandOutput::Style::error: return "\033[31;1m";
    case CommandOutput::Style::notice: return "\033[31m";
    case CommandOutput::Style::plain: break;
  }
  return nullptr;
}

void write_line(std::ostream& os, std::string_view line, CommandOutput::Style style, bool colour) {
  const char* code = colour ? colour_code(style) : nullptr;
  if (code) {
    os << code << line << "\033[0m\n";
  } else {
    os << line << '\n';
  }
  // Flushing each line keeps normal and error lines in the order written when both reach the same
  // terminal.
  os.flush();
}

// Reports every character as written, so a stream on top of it stays in a good state while its
// text is discarded.
class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// NO_COLOR counts as soon as it is set, even to an empty value.
bool wants_colour(int fd) { return ::isatty(fd) == 1 && std::getenv("NO_COLOR") == nullptr; }

}  // namespace

CommandOutput::CommandOutput(std::ostream& out, std::ostream& err, bool colour_out, bool colour_err)
    : out_(&out), err_(&err), colour_out_(colour_out), colour_err_(colour_err) {}

CommandOutput CommandOutput::terminal() {
  return CommandOutput(std::cout, std::cerr, wants_colour(STDOUT_FILENO), wants_colour(STDERR_FILENO));
}

CommandOutput& CommandOutput::silent() {
  static NullBuffer buffer;
  static std::ostream null_stream(&buffer);
  static CommandOutput out(null_stream, null_stream);
  return out;
}

void CommandOutput::write(std::string_view line, Style style) { write_line(*out_, line, style, colour_out_); }

void CommandOutput::write_err(std::string_view line, Style style) { write_line(*err_, line, style, colour_err_); }

void CommandRegistry::add(Command command) {
  // Names stay unique: adding a command under a name already present replaces the earlier one in
  // its place.
  auto it = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.name == command.name; });
  if (it != commands_.end()) {
    *it = std::move(command);
  } else {
    commands_.push_back(std::move(command));
  }
}

const Command* CommandRegistry::find(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<const Command*> CommandRegistry::all() const {
  std::vector<const Command*> result;
  for (const auto& c : commands_) result.push_back(&c);
  std::sort(result.begin(), result.end(), [](const Command* a, const Command* b) { return a->name < b->name; });
  return result;
}

void call_command(const CommandRegistry& registry, std::string_view name, const std::vector<std::string>& args,
                  CommandOutput& out) {
  const Command* command = registry.find(name);
  if (!command) throw CommandError("Comando desconocido: '" + std::string(name) + "'");
  CLI::App app{command->help, command->name};
  // A command without a setup gets an empty runner: its arguments are still parsed, then nothing
  // runs.
  CommandRunner runner = command->setup ? command->setup(app) : CommandRunner{};
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last-first
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    throw CommandError(std::string(name) + ": " + e.what(), 2);
  }
  if (runner) runner(out);
}

int run_command_line(const CommandRegistry& registry, int argc, const char* const* argv, CommandOutput& out,
                     std::string_view program, const std::function<void(const Command&)>& prepare) {
  CLI::App app{"Comandos de gestión de Velmora " + std::string(kVersion), std::string(program)};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", std::string(kVersion));
  struct Parsed {
    CLI::App* app;
    const Command* command;
    CommandRunner runner;
  };
  std::vector<Parsed> subcommands;
  for (const Command* command : registry.all()) {
    CLI::App* sub = app.add_subcommand(command->name, command->help);
    // Setup runs for every registered command on each launch, not just the chosen one, so work
    // meant for one command belongs in its runner.
    subcommands.push_back({sub, command, command->setup ? command->setup(*sub) : CommandRunner{}});
  }
  try {
    // The handlers below go from specific to general: in CLI11 help and version requests are
    // ParseErrors too, and would otherwise end with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    out.write(app.help());
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out.write(e.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string message = e.what();
    // Arguments were left over and no subcommand matched, as when the first argument is a mistyped
    // command name; argv[1] then makes a clearer message than CLI11's own.
    if (app.get_subcommands().empty() && dynamic_cast<const CLI::ExtrasError*>(&e) && argc > 1) {
      message = "Comando desconocido: '" + std::string(argv[1]) + "'. Usa --help para ver la lista.";
    }
    out.write_err(message);
    return 2;
  }
  for (auto& [sub, command, runner] : subcommands) {
    if (!sub->parsed()) continue;
    try {
      // Reached only for the chosen command after a successful parse, so help, version and bad
      // arguments do not trigger prepare. Being inside the try, its exceptions become an exit
      // status like the runner's.
      if (prepare) prepare(*command);
      if (runner) runner(out);
      return 0;
    } catch (const CommandError& e) {
      out.write_err(e.what());
      return e.status();
    } catch (const std::exception& e) {
      out.write_err(std::string("Error: ") + e.what());
      return 1;
    }
  }
  // No subcommand was given, which require_subcommand(0, 1) permits, so the help text is shown and
  // the status is success.
  out.write(app.help());
  return 0;
}

void register_core_commands(CommandRegistry& registry) {
  registry.add({"version", "Muestra la versión del programa.", [](CLI::App&) -> CommandRunner {
                  return [](CommandOutput& out) { out.write(kVersion); };
                }});
}

}  // namespace vel::core
