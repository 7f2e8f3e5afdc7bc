/*
 * Checks commands held in a registry and run in two ways: from a program's argument list, where
 * failures become a non-zero status and text on the error stream, and from code, where they are
 * thrown as CommandError. A command is registered with a setup function that declares its options
 * and returns the runner to call once they are parsed. Both ways write through a CommandOutput,
 * mostly over string streams here so that the printed text can be compared.
 */
#include "vel_core/command.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <sstream>

#include "vel_core/version.h"

namespace vel::core {
namespace {

// sink writes into out and err, so they are declared, and therefore built, before it.
struct Captured {
  std::ostringstream out, err;
  CommandOutput sink{out, err};
};

CommandRegistry sample_registry() {
  CommandRegistry registry;
  register_core_commands(registry);
  registry.add({"saludar", "Saluda a alguien.", [](CLI::App& app) -> CommandRunner {
                  // Setup returns before the arguments are parsed, and the parser writes into
                  // these values later. Shared ownership with the runner keeps them alive until it
                  // reads them; locals would dangle.
                  auto name = std::make_shared<std::string>("mundo");
                  auto fail = std::make_shared<bool>(false);
                  app.add_option("--nombre", *name, "A quién");
                  app.add_flag("--fallar", *fail, "Termina con error");
                  return [name, fail](CommandOutput& out) {
                    // Thrown before any output, which is why a failed run leaves the output stream
                    // empty.
                    if (*fail) throw CommandError("No se pudo saludar");
                    out.success("Hola, " + *name);
                    out.warning("aviso");
                  };
                }});
  return registry;
}

int run(const CommandRegistry& registry, std::vector<const char*> args, Captured& c) {
  // argv starts with the program name; args is a copy, so the caller's list is untouched.
  args.insert(args.begin(), "velmora-manage");
  return run_command_line(registry, static_cast<int>(args.size()), args.data(), c.sink);
}

TEST(CommandLine, VersionCommandPrintsProgramVersion) {
  Captured c;
  EXPECT_EQ(run(sample_registry(), {"version"}, c), 0);
  EXPECT_EQ(c.out.str(), std::string(kVersion) + "\n");
  // Pins the number, so it has to change together with kVersion.
  EXPECT_EQ(std::string(kVersion), "0.1.3");
}

TEST(CommandLine, HelpListsEveryCommandWithItsHelp) {
  Captured c;
  EXPECT_EQ(run(sample_registry(), {"--help"}, c), 0);
  for (const char* text : {"version", "Muestra la versión del programa.", "saludar", "Saluda a alguien."}) {
    EXPECT_NE(c.out.str().find(text), std::string::npos) << text;
  }
}

TEST(CommandLine, ErrorsGoToStandardErrorWithNonZeroStatus) {
  struct Case {
    std::vector<const char*> args;
    const char* expected;
  };
  for (const auto& tc : std::vector<Case>{{{"saludar", "--fallar"}, "No se pudo saludar"},
                                          {{"no-existe"}, "no-existe"},
                                          {{"saludar", "--opcion-rara"}, "--opcion-rara"}}) {
    Captured c;
    EXPECT_NE(run(sample_registry(), tc.args, c), 0) << tc.expected;
    EXPECT_NE(c.err.str().find(tc.expected), std::string::npos) << c.err.str();
    EXPECT_EQ(c.out.str(), "");
  }
}

TEST(CommandLine, PlainLinesWithoutTerminal) {
  Captured c;
  EXPECT_EQ(run(sample_registry(), {"saludar", "--nombre", "Ana"}, c), 0);
  EXPECT_EQ(c.out.str(), "Hola, Ana\naviso\n");  // no ANSI codes off a terminal
}

TEST(CommandOutputStyles, ColourOnlyWhenAsked) {
  std::ostringstream out, err;
  CommandOutput coloured(out, err, true, true);
  coloured.success("ok");
  coloured.write("plano");
  // The reset comes before the line break, so the colour does not leak into the next line.
  EXPECT_EQ(out.str(), "\033[32;1mok\033[0m\nplano\n");
}

TEST(CallCommand, RunsFromCodeWithArgumentsAndRaisesErrors) {
  auto registry = sample_registry();
  Captured c;
  call_command(registry, "saludar", {"--nombre", "Luis"}, c.sink);
  EXPECT_EQ(c.out.str(), "Hola, Luis\naviso\n");
  EXPECT_THROW(call_command(registry, "saludar", {"--fallar"}, c.sink), CommandError);
  EXPECT_THROW(call_command(registry, "falta", {}, c.sink), CommandError);
  // Parser errors must arrive as CommandError, not as CLI11's own types.
  EXPECT_THROW(call_command(registry, "saludar", {"--desconocida"}, c.sink), CommandError);
  // Called silently, nothing is printed anywhere.
  call_command(registry, "version", {}, CommandOutput::silent());
}

}  // namespace
}  // namespace vel::core
