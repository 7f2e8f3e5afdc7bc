// Outgoing mail: the memory and console backends, send_mail through the
// configured backend, and the Resend API backend against a loopback server.
#include "vel_core/mail/mail.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vel_core/log.h"
#include "vel_core/mail/resend.h"
#include "vel_core/tests/http_fake_server.h"

namespace {

namespace mail = vel::core::mail;
using vel::core::ScopedSettings;
using vel::core::Settings;
using vel::testing::FakeHttpServer;

// The outbox outlives each test, so it is emptied on both sides: messages from earlier tests can't
// disturb the counts here, and none are left for later ones.
class MailTest : public ::testing::Test {
 protected:
  void SetUp() override { mail::clear_outbox(); }
  void TearDown() override { mail::clear_outbox(); }
};

TEST_F(MailTest, SendMailUsesTheConfiguredBackendAndTheDefaultSender) {
  ScopedSettings s(Settings({{"EMAIL_BACKEND", "locmem"}, {"DEFAULT_FROM_EMAIL", "Taller <taller@example.com>"}}));
  // The empty third argument is the sender, which makes the configured default apply. The result
  // is the number of messages sent.
  EXPECT_EQ(mail::send_mail("Asunto", "Cuerpo", "", {"cliente@example.com"}, "<p>Cuerpo</p>"), 1u);
  // A message with no recipients is skipped without an error: it counts as 0 and, as the size
  // check below shows, never reaches the outbox.
  EXPECT_EQ(mail::send_mail("Nadie", "sin destinatarios", "", {}), 0u);
  const auto sent = mail::outbox();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].subject, "Asunto");
  EXPECT_EQ(sent[0].sender(), "Taller <taller@example.com>");
  EXPECT_EQ(sent[0].html, "<p>Cuerpo</p>");

  // Takes over from the settings above until the end of the test. The unknown backend name is
  // reported when the connection is requested, before there is any message.
  ScopedSettings unknown(Settings(nlohmann::json::object({{"EMAIL_BACKEND", "smtp.Inexistente"}})));
  EXPECT_THROW(mail::get_connection(), vel::core::ImproperlyConfigured);
}

TEST_F(MailTest, TheConsoleBackendWritesEveryMessage) {
  std::ostringstream out;
  // Writing to a string stream in place of the terminal lets the test compare the complete output.
  mail::ConsoleBackend console(out);
  std::vector<mail::EmailMessage> messages{{.subject = "Cita",
                                            .body = "Mañana a las 9",
                                            .from_email = "a@example.com",
                                            .to = {"b@example.com"},
                                            .bcc = {"archivo@example.com"}},
                                           {.subject = "Sin nadie", .body = "x", .from_email = "a@example.com"}};
  // The second message has nobody to go to, so it isn't counted and leaves no trace in the output.
  EXPECT_EQ(console.send_messages(messages), 1u);
  // Bcc is printed too. An empty line separates the headers from the body, and a row of 79 dashes
  // closes the message.
  EXPECT_EQ(out.str(),
            "From: a@example.com\nTo: b@example.com\nBcc: archivo@example.com\nSubject: Cita\n\n"
            "Mañana a las 9\n" +
                std::string(79, '-') + "\n");
}

class ResendTest : public MailTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so it must call it explicitly or the outbox
    // wouldn't be emptied first. TearDown is inherited as it is.
    MailTest::SetUp();
    // The handler reads refuse_ through this on each request, so a test can switch to refusals
    // after the server has started.
    fake_.server().Post("/emails", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("fallo") == "1" || refuse_) {
        res.status = 422;
        res.set_content(R"({"statusCode":422,"name":"validation_error","message":"Invalid `to` field."})",
                        "application/json");
        return;
      }
      res.set_content(R"({"id":"49a3999c-0ce1-4ea6-ab68-afcd6dc2e794"})", "application/json");
    });
    base_ = fake_.start();
  }
  // Call it only after SetUp, when base_ has its address. The extra "/" is deliberate: the tests
  // expect the path /emails, so the backend has to join the two without doubling the slash.
  mail::ResendBackend backend() {
    return mail::ResendBackend({.api_key = "re_clave_secreta", .base_url = base_ + "/"});
  }

  FakeHttpServer fake_;
  std::string base_;
  bool refuse_ = false;
};

TEST_F(ResendTest, PostsOneJsonMessageEachWithTheBearerKey) {
  ScopedSettings s(Settings(nlohmann::json::object({{"DEFAULT_FROM_EMAIL", "Velmora <no-responder@example.com>"}})));
  auto resend = backend();
  // The first message has no sender and one blank recipient, the second has no recipients, and the
  // third names its own sender. Together they cover the default sender, the dropping of blanks and
  // the skipping of a message.
  std::vector<mail::EmailMessage> messages{
      {.subject = "Presupuesto",
       .body = "Adjunto",
       .to = {"a@example.com", ""},
       .cc = {"c@example.com"},
       .bcc = {"archivo@example.com"},
       .html = "<b>Adjunto</b>"},
      {.subject = "Sin nadie", .body = "x"},
      {.subject = "Otro", .body = "y", .from_email = "x@example.com", .to = {"b@example.com"}}};
  // Two of the three are sent, each in its own request, so the server must have seen exactly two.
  EXPECT_EQ(resend.send_messages(messages), 2u);

  const auto seen = fake_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/emails");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer re_clave_secreta");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // Comparing parsed JSON makes the order of the keys irrelevant. The blank recipient is gone, the
  // sender comes from the settings, and the body travels as "text".
  EXPECT_EQ(nlohmann::json::parse(seen[0].body), (nlohmann::json{{"from", "Velmora <no-responder@example.com>"},
                                                                 {"to", {"a@example.com"}},
                                                                 {"cc", {"c@example.com"}},
                                                                 {"bcc", {"archivo@example.com"}},
                                                                 {"subject", "Presupuesto"},
                                                                 {"text", "Adjunto"},
                                                                 {"html", "<b>Adjunto</b>"}}));
  // The match is exact, so cc, bcc and html must be left out when they are not set, not sent as
  // empty values.
  EXPECT_EQ(nlohmann::json::parse(seen[1].body),
            (nlohmann::json{{"from", "x@example.com"}, {"to", {"b@example.com"}}, {"subject", "Otro"}, {"text", "y"}}));
}

TEST_F(ResendTest, RefusalsAndFailuresRaiseWithoutTheKey) {
  // Opened before both failures, so the last log check covers the refusal and the failed
  // connection alike.
  vel::core::log::Capture capture;
  refuse_ = true;
  auto resend = backend();
  std::vector<mail::EmailMessage> messages{{.subject = "s", .body = "b", .from_email = "a@example.com", .to = {"mal"}}};
  try {
    resend.send_messages(messages);
    FAIL() << "sin error";
  } catch (const mail::MailError& e) {
    // The error joins the HTTP status with the "message" field of the server's JSON answer, so the
    // caller learns the reason for the refusal.
    EXPECT_EQ(std::string(e.what()), "El servicio de correo rechazó el mensaje (HTTP 422): Invalid `to` field.");
  }
  // Nothing is expected to listen on port 1 of the loopback address, so this takes the path where
  // no HTTP answer arrives at all. It must still surface as MailError.
  mail::ResendBackend unreachable({.api_key = "re_clave_secreta", .base_url = "http://127.0.0.1:1"});
  try {
    unreachable.send_messages(messages);
    FAIL() << "sin error";
  } catch (const mail::MailError& e) {
    EXPECT_EQ(std::string(e.what()).find("re_clave_secreta"), std::string::npos) << e.what();
  }
  EXPECT_EQ(capture.text().find("re_clave_secreta"), std::string::npos);
  // An empty key is rejected by the constructor, before any message is handed over.
  EXPECT_THROW(mail::ResendBackend({.api_key = ""}), vel::core::ImproperlyConfigured);
}

}  // namespace
