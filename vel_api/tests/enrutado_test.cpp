// The test deployment's router and its two switches, and the JSON 405 of the
// /sync/ routes.
#include "vel_api/enrutado.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "vel_api/views.h"
#include "vel_core/db/db.h"
#include "vel_core/http/router.h"
#include "vel_core/http/test_client.h"

namespace vel::api {
namespace {

namespace db = core::db;
namespace http = core::http;

// Walks through the switch combinations with nested scope guards, checking the alias again after
// each guard ends.
TEST(RutaSync, OnlyBothSwitchesTogetherSendEverythingToTheCloudAlias) {
  db::configure(db::DatabaseConfig::sqlite_memory("cloud", "vel_ruta_sync_cloud"));
  const RutaSync ruta("escritorio");
  // Asks the router afresh at each call, so the answer reflects the switches set at that moment.
  const auto donde = [&] { return ruta("vel_domain.Cliente", db::Operation::write); };
  EXPECT_EQ(donde(), "escritorio");
  {
    UsarDbServidor servidor;
    EXPECT_EQ(donde(), "escritorio");
    {
      UsarDbSeparada separada;
      EXPECT_EQ(donde(), "cloud");
      EXPECT_EQ(ruta("vel_api.AppliedChange", db::Operation::read), "cloud");
      // Context-local: another thread starts with both switches off.
      std::string en_otro_hilo;
      // The join comes before the string is read, so the two threads never touch it at once.
      std::thread([&] { en_otro_hilo = donde(); }).join();
      EXPECT_EQ(en_otro_hilo, "escritorio");
      {
        // Ending an inner guard of the same kind must leave the outer one in force, so a guard has
        // to restore the previous value, not clear it.
        UsarDbServidor otra_vez;
      }
      EXPECT_EQ(donde(), "cloud");
    }
    EXPECT_EQ(donde(), "escritorio");
  }
  // The callback form sets only the separate-database switch, which is not enough alone.
  usar_db_separada([&] { EXPECT_EQ(donde(), "escritorio"); });
  // Without the cloud alias the router expresses no preference.
  const RutaSync sin_cloud("", "no_configurado");
  UsarDbServidor servidor;
  UsarDbSeparada separada;
  EXPECT_EQ(sin_cloud("vel_domain.Cliente", db::Operation::write), "");
}

// With another router's name in the settings, writes stay on the default alias even after the
// call.
TEST(RutaSync, IsInstalledOnlyWhenTheSettingsNameIt) {
  instalar_rutas(core::Settings(nlohmann::json{{"DATABASE_ROUTERS", {"otro.Router"}}}));
  EXPECT_EQ(db::alias_for("vel_domain.Cliente", db::Operation::write), "default");
  instalar_rutas(core::Settings(nlohmann::json{{"DATABASE_ROUTERS", {std::string(kNombreRutaSync)}}}));
  {
    UsarDbServidor servidor;
    UsarDbSeparada separada;
    // The router names the cloud only when that alias is configured, so the test sets it up itself
    // and doesn't depend on the one above.
    db::configure(db::DatabaseConfig::sqlite_memory("cloud", "vel_ruta_sync_cloud"));
    EXPECT_EQ(db::alias_for("vel_domain.Cliente", db::Operation::write), "cloud");
  }
  EXPECT_EQ(db::alias_for("vel_domain.Cliente", db::Operation::write), "default");
  // The installed router is global state and would otherwise reach later tests.
  db::set_router(nullptr);
}

TEST(RutasSync, AnotherMethodAnswersJsonWithDetail) {
  http::Routes raiz;
  raiz.include("sync/", urls(), "vel_api");
  const auto router = std::make_shared<const http::Router>(raiz);
  http::TestClient c([router](http::Request& r) { return router->dispatch(r); });
  // Each route gets a method it doesn't accept: GET on /sync/push must give 405 with Allow set to
  // POST.
  for (const auto& [metodo, ruta, permitido] :
       {std::tuple{"GET", "/sync/push", "POST"}, std::tuple{"DELETE", "/sync/pull", "GET"},
        std::tuple{"PUT", "/sync/quien-soy", "GET"}, std::tuple{"GET", "/sync/fotos/url-subida", "POST"},
        std::tuple{"POST", "/sync/fotos/url-descarga", "GET"}}) {
    SCOPED_TRACE(ruta);
    const http::Response r = c.request(metodo, ruta);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.value("Allow"), permitido);
    // Parsed before comparing, so spacing and escaping in the body don't matter.
    EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"detail", std::string("Método \"") + metodo +
                                                                            "\" no permitido."}}));
  }
}

}  // namespace
}  // namespace vel::api
