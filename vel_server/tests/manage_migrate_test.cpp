// `velmora-manage migrate` and `showmigrations` over the whole program's chains,
// on a new SQLite file and a new PostgreSQL database.
#include <gtest/gtest.h>

#include <sstream>

#include "vel_core/command.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_server/config/arranque.h"

namespace vel::server::config {
namespace {

using core::db::dbtest::DbTest;
using core::db::dbtest::TestEngine;

class ManageMigrate : public DbTest {
 protected:
  // Each call has its own sink, so the returned text belongs to one command alone. Error output
  // goes to a second stream that is not returned. Passing the fixture's alias points the command
  // at the database of the current engine.
  std::string run(const std::string& command) {
    std::ostringstream out, err;
    core::CommandOutput sink(out, err);
    core::call_command(registry_, command, {"--database", alias()}, sink);
    return out.str();
  }
  // The base set-up goes first. Applications and commands must both be registered before run()
  // looks a command up by name in registry_.
  void SetUp() override {
    DbTest::SetUp();
    registrar_aplicaciones();
    registrar_comandos(registry_);
  }
  core::CommandRegistry registry_;
};

TEST_P(ManageMigrate, BringsANewDatabaseToTheLastStepOnce) {
  const std::string first = run("migrate");
  // A sample of steps from the three chains, each searched for separately, so this loop says
  // nothing about their order.
  for (const char* step :
       {"Applying auth.0001_initial... OK", "Applying vel_domain.0001_initial... OK",
        "Applying vel_domain.0013_catalogo_slug_combustibles... OK",
        "Applying vel_domain.0044_cliente_direccion_facturacion_and_more... OK",
        "Applying vel_domain.0045_indices_listados... OK", "Applying vel_api.0001_initial... OK",
        "Applying vel_api.0011_dispositivosync_ultimo_pull_seq... OK"}) {
    EXPECT_NE(first.find(step), std::string::npos) << step;
  }
  // The comparison is exact: had the first run left one step unrecorded, an "Applying" line would
  // appear here.
  EXPECT_EQ(run("migrate"), "No migrations to apply.\n");

  const std::string listed = run("showmigrations");
  EXPECT_NE(listed.find(" [X] 0045_indices_listados"), std::string::npos);
  EXPECT_NE(listed.find(" [X] 0011_dispositivosync_ultimo_pull_seq"), std::string::npos);
  // The device table references the workshop: its step runs after the domain's 0021.
  EXPECT_LT(first.find("Applying vel_domain.0021_alter_cita_estado_alter_cita_origen_mensajecliente... OK"),
            first.find("Applying vel_api.0005_localsyncstate_sync_token_dispositivosync... OK"));
  // "[ ]" would mark a pending step, so its absence also covers the steps not named above.
  EXPECT_EQ(listed.find("[ ]"), std::string::npos) << listed;
}

// Runs the test once for each engine, with the engine's label in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ManageMigrate, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         [](const auto& info) { return core::db::dbtest::engine_label(info.param); });

}  // namespace
}  // namespace vel::server::config
