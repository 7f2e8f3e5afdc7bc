// The mail backends of the deployments: the archive copy added once to every
// message, and the Resend backend with the copy, chosen by the cloud
// settings, against a loopback server.
#include "vel_server/correo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "vel_core/tests/http_fake_server.h"
#include "vel_server/config/settings.h"

namespace vel::server::correo {
namespace {

namespace mail = core::mail;
using core::ScopedSettings;
using core::Settings;
using Lista = std::vector<std::string>;

// The outbox and the environment variable belong to the whole process, so both are cleared before
// and after a test. Otherwise a message or an address from one test would show up in the next.
class CorreoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mail::clear_outbox();
    ::unsetenv("VEL_CORREO_COPIA");
  }
  void TearDown() override {
    mail::clear_outbox();
    ::unsetenv("VEL_CORREO_COPIA");
  }
};

TEST_F(CorreoTest, TheArchiveCopyIsAddedOnceToEveryMessage) {
  struct Case {
    const char* name;
    const char* copia;
    Lista bcc;
    // The whole list in order: the archive address goes after the copies already there.
    Lista expected;
  } cases[] = {
      {"already there", "archivo@example.com", {"archivo@example.com"}, {"archivo@example.com"}},
      {"two others",
       "archivo@example.com",
       {"a@example.com", "b@example.com"},
       {"a@example.com", "b@example.com", "archivo@example.com"}},
      {"none", "archivo@example.com", {}, {"archivo@example.com"}},
      {"only exactly the same text counts",
       "archivo@example.com",
       {"Archivo@example.com"},
       {"Archivo@example.com", "archivo@example.com"}},
      {"no archive address", "", {"a@example.com"}, {"a@example.com"}},
  };
  for (const auto& c : cases) {
    // The outbox accumulates; without this the second case would find four messages instead of
    // two.
    mail::clear_outbox();
    ScopedSettings s(Settings({{"VEL_CORREO_COPIA", c.copia}, {"EMAIL_BACKEND", "locmem"}}));
    BackendPruebaLocal backend;
    // Two messages with the same hidden copies, so a backend that treated just the first one would
    // fail.
    std::vector<mail::EmailMessage> messages{
        {.subject = "s", .body = "b", .from_email = "taller@example.com", .to = {"cliente@example.com"}, .bcc = c.bcc},
        {.subject = "s2", .body = "b2", .from_email = "taller@example.com", .to = {"otro@example.com"}, .bcc = c.bcc}};
    EXPECT_EQ(backend.send_messages(messages), 2u) << c.name;
    const auto sent = mail::outbox();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    for (const auto& m : sent) {
      EXPECT_EQ(m.bcc, c.expected) << c.name;
      // The copy must stay hidden: in `to` or `cc` the customer would see the archive address.
      EXPECT_EQ(m.to.size(), 1u) << c.name;
      EXPECT_TRUE(m.cc.empty()) << c.name;
    }
  }
}

TEST_F(CorreoTest, TheArchiveAddressComesFromTheSettingsElseTheEnvironment) {
  ::setenv("VEL_CORREO_COPIA", "entorno@example.com", 1);
  {
    ScopedSettings s(Settings(nlohmann::json::object()));
    EXPECT_EQ(direccion_copia(), "entorno@example.com");
  }
  {
    // Defined as '' while the environment variable is still set: the setting wins and there is no
    // copy.
    ScopedSettings s(Settings(nlohmann::json::object({{"VEL_CORREO_COPIA", ""}})));
    EXPECT_EQ(direccion_copia(), "");
  }
  ::unsetenv("VEL_CORREO_COPIA");
  ScopedSettings s(Settings(nlohmann::json::object()));
  EXPECT_EQ(direccion_copia(), "");
}

TEST_F(CorreoTest, TheCloudSendsThroughResendWithTheArchiveCopy) {
  testing::FakeHttpServer fake;
  // Stands in for the Resend API, answering a send with a message id as JSON.
  fake.server().Post("/emails", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id":"1"})", "application/json");
  });
  const std::string base = fake.start();

  core::Env env = {{"VEL_SECRET_KEY", "k"},
                   {"VEL_ALLOWED_HOSTS", "taller.example.com"},
                   {"VEL_S3_ENDPOINT", "http://minio:9000"},
                   {"VEL_CORREO_FROM", "Taller <taller@example.com>"},
                   {"VEL_CORREO_COPIA", "archivo@example.com"}};
  // Without a Resend key the cloud settings choose the console backend. The key added next changes
  // that choice, so the settings have to be loaded again.
  EXPECT_EQ(config::cargar_settings(config::kModuloCloud, env).str("EMAIL_BACKEND"), "console");
  env["VEL_RESEND_API_KEY"] = "re_secreta";
  Settings settings = config::cargar_settings(config::kModuloCloud, env);
  EXPECT_EQ(settings.str("EMAIL_BACKEND"), kBackendResendConCopia);
  EXPECT_EQ(settings.str("RESEND_API_URL"), "https://api.resend.com");
  // Points the backend at the loopback server. It has to happen before the settings are moved into
  // ScopedSettings, and without it the message would go to the real service.
  settings.mutable_values()["RESEND_API_URL"] = base;
  ScopedSettings s(std::move(settings));

  // send_mail() finds the backend through EMAIL_BACKEND, so the name must be registered first.
  registrar();
  // The sender is left as ''; the `from` check below shows that VEL_CORREO_FROM fills it in.
  EXPECT_EQ(mail::send_mail("Cita confirmada", "Le esperamos.", "", {"cliente@example.com"}), 1u);
  const auto seen = fake.seen();
  // Stops the test here on a wrong count, since seen[0] is read next.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer re_secreta");
  const auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["from"], "Taller <taller@example.com>");
  EXPECT_EQ(body["to"], nlohmann::json({"cliente@example.com"}));
  EXPECT_EQ(body["bcc"], nlohmann::json({"archivo@example.com"}));
}

}  // namespace
}  // namespace vel::server::correo
