/*
 * Defines the two command-line commands that apply and list schema steps. Each setup function
 * declares its options and returns a runner, which later opens the connection, calls the migration
 * code on the process-wide registry and writes the result line by line. Migration errors are
 * turned into command errors on the way out.
 */
#include "vel_core/migrations/commands.h"

#include <CLI/CLI.hpp>
#include <memory>

#include "vel_core/db/registry.h"
#include "vel_core/migrations/runner.h"

namespace vel::core::migrations {

namespace {

db::Connection& connection_for(const std::string& alias) {
  // Checked first so that a mistyped alias gives a readable command error.
  if (!db::is_configured(alias)) throw CommandError("La base de datos «" + alias + "» no está configurada");
  return db::connection(alias);
}

CommandRunner setup_migrate(CLI::App& app) {
  // Shared ownership is needed because the parser fills these strings after this function has
  // returned, and the runner reads them later still.
  auto alias = std::make_shared<std::string>("default");
  auto target = std::make_shared<std::string>();
  app.add_option("--database", *alias, "Alias de la base de datos (por omisión «default»)");
  app.add_option("app_label", *target, "Aplicar solo los pasos que necesita esta aplicación");
  return [alias, target](CommandOutput& out) {
    db::Connection& conn = connection_for(*alias);
    try {
      // Without app_label the target is passed on empty. The callback writes a line for each step
      // it is handed.
      auto applied = migrate(conn, registry(), *target,
                             [&](const Step& step) { out.write("  Applying " + step.ref().label() + "... OK"); });
      if (applied.empty()) out.write("No migrations to apply.");
    } catch (const MigrationError& e) {
      throw CommandError(e.what());
    }
  };
}

CommandRunner setup_showmigrations(CLI::App& app) {
  auto alias = std::make_shared<std::string>("default");
  // A vector, so several labels can be given in one call, unlike the single target of migrate.
  auto apps = std::make_shared<std::vector<std::string>>();
  app.add_option("--database", *alias, "Alias de la base de datos (por omisión «default»)");
  app.add_option("app_label", *apps, "Mostrar solo estas aplicaciones");
  return [alias, apps](CommandOutput& out) {
    db::Connection& conn = connection_for(*alias);
    try {
      for (const auto& line : show_migrations(conn, registry(), *apps)) out.write(line);
    } catch (const MigrationError& e) {
      throw CommandError(e.what());
    }
  };
}

}  // namespace

// The parameter hides the registry() function of this namespace here; the runners above use that
// function for the schema steps.
void register_migration_commands(CommandRegistry& registry) {
  registry.add({"migrate", "Aplica los pasos de esquema pendientes.", setup_migrate});
  registry.add({"showmigrations", "Lista los pasos de esquema y cuáles están aplicados.", setup_showmigrations});
}

}  // namespace vel::core::migrations
