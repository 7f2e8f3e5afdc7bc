// The standard pipeline on each engine: per-request transactions, error
// pages, flash messages, partial-page detection, frame options, append-slash
// and the session cookie.
#include <gtest/gtest.h>

#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/messages.h"
#include "vel_core/middleware/pipeline.h"
#include "vel_core/middleware/sessions.h"
#include "vel_core/tests/middleware_test_support.h"

namespace mwtest {
namespace {

using middleware::WebRequest;

// Runs the standard pipeline against a real database, once per engine, with views that write,
// throw, leave messages or touch the session. SetUp creates the table and the routes; each test
// then wraps routes_ with app(), opens a client on it and compares the responses with what stayed
// in the table. Views and tests use the same conn(), while a rival writer needs a second alias.
// Routes and settings have to be in place before app() is called, because the pipeline is built
// from them there.
class Pipeline : public WebDb {
 protected:
  void SetUp() override {
    WebDb::SetUp();
    // GTEST_SKIP in the base class only leaves that function. Without this check the code would go
    // on to use conn() with no database created.
    if (IsSkipped()) return;
    // The dialect supplies the column type, so that one statement serves both engines.
    conn().execute("CREATE TABLE prueba_nota (texto " + conn().dialect().column_type(db::ColumnKind::text, {40}) +
                   " NOT NULL)");
    routes_.add("notas/", [this](http::Request& r) {
      // The insert comes before the throw, so a failing request has a row to lose.
      conn().execute("INSERT INTO prueba_nota (texto) VALUES (?)", {r.form.get("texto", "")});
      if (r.form.get("fallar", "") == "1") throw std::runtime_error("detalle interno: tabla prueba_nota");
      return http::Response::text("guardada");
    });
    // The return type is spelled out because the body only throws: it would be deduced as void,
    // which can't serve as a handler returning a Response.
    routes_.add("prohibido/", [](http::Request&) -> http::Response {
      throw PermissionDenied("No se puede determinar el taller de la petición.");
    });
    routes_.add("no-existe/", [](http::Request&) -> http::Response { throw NotFound("Cliente no encontrado."); });
    routes_.add("mensajes/poner/", [](http::Request& r) {
      middleware::success(r, "Cliente guardado");
      middleware::warning(r, "Falta el NIF");
      return http::Response::text("puestos");
    });
    routes_.add("mensajes/leer/", [](http::Request& r) {
      std::string out;
      for (const auto& m : middleware::messages(r)) out += std::string(m.tag()) + ":" + m.text + ";";
      // Added after the loop has read the list, so it is missing from this response and has to
      // survive until the next one.
      if (r.query.contains("otro")) middleware::info(r, "Después de leer");
      return http::Response::text(out);
    });
    routes_.add("htmx/",
                [](http::Request& r) { return http::Response::text(middleware::is_htmx(r) ? "parcial" : "completa"); });
    routes_.add("a-entrar/",
                [](http::Request& r) { return middleware::htmx_aware_redirect(r, "/entrar/?next=" + r.path); });
    routes_.add("incrustable/", [](http::Request&) {
      http::Response resp = http::Response::text("x");
      middleware::frame_options_exempt(resp);
      return resp;
    });
    routes_.add("con-barra/", [](http::Request&) { return http::Response::text("barra"); });
    routes_.add("sesion/", [](http::Request& r) {
      middleware::session(r).set("visto", true);
      return http::Response::text("ok");
    });
  }

  // COUNT gives one row even for an empty table, so the result can be dereferenced. Inside a view
  // this call is also the read that starts the snapshot.
  std::int64_t notas() { return (*conn().query_one("SELECT COUNT(*) FROM prueba_nota"))[0].as_int64(); }

  http::Routes routes_;
};

TEST_P(Pipeline, ViewsRunInOneTransactionRolledBackByAnException) {
  auto c = client(app(routes_));
  EXPECT_EQ(c.post("/notas/", {{"texto", "una"}}, {.csrf = true}).status, 200);
  EXPECT_EQ(notas(), 1);

  log::Capture capture(log::Level::error);
  const http::Response r = c.post("/notas/", {{"texto", "dos"}, {"fallar", "1"}}, {.csrf = true});
  EXPECT_EQ(r.status, 500);
  // The exception's text and type must stay out of the page; the log, checked below, gets both
  // together with the method and path.
  EXPECT_EQ(r.body.find("detalle interno"), std::string::npos);
  EXPECT_EQ(r.body.find("runtime_error"), std::string::npos);
  EXPECT_NE(r.body.find("Error del servidor"), std::string::npos);
  EXPECT_EQ(notas(), 1);  // the insert of the failed request is gone
  const std::string logged = capture.text();
  EXPECT_NE(logged.find("std::runtime_error: detalle interno: tabla prueba_nota"), std::string::npos) << logged;
  EXPECT_NE(logged.find("POST /notas/"), std::string::npos) << logged;
}

TEST_P(Pipeline, WithoutAtomicRequestsWritesBeforeAnErrorStay) {
  // Must come before app(). The patch is merged into the test settings, so the other values stay
  // as they were.
  install_patch({{"DATABASES", {{alias(), {{"ATOMIC_REQUESTS", false}}}}}});
  auto c = client(app(routes_));
  EXPECT_EQ(c.post("/notas/", {{"texto", "dos"}, {"fallar", "1"}}, {.csrf = true}).status, 500);
  EXPECT_EQ(notas(), 1);
}

// A GET runs in a read transaction; when it writes after another connection
// has committed (SQLite refuses the late upgrade of a stale snapshot), the
// view is rolled back and run again in a write transaction, writing once.
TEST_P(Pipeline, ReadRequestThatWritesAfterAConcurrentCommitIsRunAgain) {
  // A second connection to the same database, so that its commit is foreign to the request's
  // transaction.
  const std::string other = db_->add_alias();
  int calls = 0;
  routes_.add("marcar/", [&](http::Request&) {
    // A plain variable, untouched by the rollback, so it counts the discarded run too.
    ++calls;
    notas();  // the view reads first: its snapshot starts here
    // Only on the first run: the rerun would otherwise add a second 'otra' row.
    if (calls == 1) db::connection(other).execute("INSERT INTO prueba_nota (texto) VALUES ('otra')");
    conn().execute("INSERT INTO prueba_nota (texto) VALUES ('leida')");
    return http::Response::text("marcada");
  });
  auto c = client(app(routes_));
  const http::Response r = c.get("/marcar/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "marcada");
  // One 'otra' and one 'leida'. A 'leida' surviving from the abandoned run would make three.
  EXPECT_EQ(notas(), 2);
  // PostgreSQL accepts the late write after the other commit, so there the view runs once.
  EXPECT_EQ(calls, GetParam() == TestEngine::sqlite_file ? 2 : 1);
  EXPECT_EQ((*conn().query_one("SELECT COUNT(*) FROM prueba_nota WHERE texto = 'leida'"))[0].as_int64(), 1);
}

// Unsafe requests start in a read transaction too, so they take the write
// lock only at their first write (hashing or image work before it never
// blocks the other workers). When that late write loses to another
// connection, one that committed meanwhile or one that holds the lock right
// then, the view is rolled back and run once more in a write transaction;
// one that swallows the refusal cannot commit what it lost either.
TEST_P(Pipeline, UnsafeRequestTakesTheWriteLockOnlyAtItsFirstWrite) {
  const bool sqlite = GetParam() == TestEngine::sqlite_file;
  const std::string other = db_->add_alias();
  enum class Rival { none, committed, holding };
  Rival rival = Rival::none;
  bool swallow = false;
  int calls = 0;
  // Starts at the value the test rejects, so a view that never ran would fail the check.
  bool locked_first = true;
  bool locked_after = false;
  routes_.add("escribir/", [&](http::Request&) {
    ++calls;
    notas();  // the view reads first: its snapshot starts here
    // Recorded on the first run only, since a rerun begins in a write transaction.
    if (calls == 1) locked_first = conn().holds_write_lock();
    db::Connection& rival_conn = db::connection(other);
    struct Commit {
      db::Connection* c = nullptr;
      // Destructors are noexcept by default, so a failing COMMIT would end the program;
      // noexcept(false) lets the error out on a normal return.
      ~Commit() noexcept(false) {
        if (c) c->execute("COMMIT");
      }
    } hold;
    if (calls == 1 && rival == Rival::committed) rival_conn.execute("INSERT INTO prueba_nota (texto) VALUES ('otra')");
    if (calls == 1 && rival == Rival::holding) {
      // Begins explicitly in write mode, so the rival holds its lock from here until the COMMIT in
      // hold.
      rival_conn.execute(std::string(rival_conn.dialect().begin_sql(db::TxMode::write)));
      rival_conn.execute("INSERT INTO prueba_nota (texto) VALUES ('otra')");
      hold.c = &rival_conn;  // commits when the view ends, by return or by exception
    }
    try {
      // A nested block: a refused insert is undone by itself, and the view can carry on when it
      // swallows the error.
      db::Atomic punto(alias());
      conn().execute("INSERT INTO prueba_nota (texto) VALUES ('escrita')");
    } catch (const db::DatabaseError&) {
      // With swallow set, the view goes on to return a normal 200 although its row was lost. The
      // pipeline has to notice that without an exception reaching it.
      if (!swallow) throw;
    }
    locked_after = conn().holds_write_lock();
    return http::Response::text("escrita");
  });
  struct Case {
    const char* name;
    Rival rival;
    bool swallow;
    int runs_on_sqlite;
  } cases[] = {
      {"alone", Rival::none, false, 1},
      {"another committed first", Rival::committed, false, 2},
      {"another holds the lock", Rival::holding, false, 2},
      {"the refusal swallowed", Rival::committed, true, 2},
  };
  for (const auto& c : cases) {
    conn().execute("DELETE FROM prueba_nota");
    rival = c.rival;
    swallow = c.swallow;
    // Back to zero, so that the rival acts on the first run of each case.
    calls = 0;
    auto web = client(app(routes_));
    const http::Response r = web.post("/escribir/", {}, {.csrf = true});
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "escrita") << c.name;
    EXPECT_EQ(calls, sqlite ? c.runs_on_sqlite : 1) << c.name;
    EXPECT_FALSE(locked_first) << c.name;
    // Only SQLite is expected to report a write lock; on PostgreSQL this stays false even after
    // the insert.
    EXPECT_EQ(locked_after, sqlite) << c.name;
    EXPECT_EQ((*conn().query_one("SELECT COUNT(*) FROM prueba_nota WHERE texto = 'escrita'"))[0].as_int64(), 1)
        << c.name;
    EXPECT_EQ(notas(), c.rival == Rival::none ? 1 : 2) << c.name;
  }
}

TEST_P(Pipeline, ErrorPagesAndTheirRenderer) {
  auto c = client(app(routes_));
  const http::Response denied = c.get("/prohibido/");
  EXPECT_EQ(denied.status, 403);
  EXPECT_NE(denied.body.find("No se puede determinar el taller de la petición."), std::string::npos);
  const http::Response missing = c.get("/no-existe/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Cliente no encontrado."), std::string::npos);

  // The web layer's pages replace the built-in ones; one that fails falls back.
  middleware::PipelineOptions options;
  options.error_pages = [](http::Request&, int status, std::string_view message) -> std::optional<http::Response> {
    // The renderer itself fails for 404, so the client must still get a 404 with the built-in page
    // and not a 500.
    if (status == 404) throw std::runtime_error("plantilla rota");
    if (status == 500) return std::nullopt;
    return http::Response::html("<p>plantilla " + std::to_string(status) + ": " + std::string(message) + "</p>");
  };
  auto templated = client(app(routes_, std::move(options)));
  const http::Response page = templated.get("/prohibido/");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "<p>plantilla 403: No se puede determinar el taller de la petición.</p>");
  log::Capture quiet;
  EXPECT_EQ(templated.get("/no-existe/").status, 404);
  EXPECT_NE(templated.get("/no-existe/").body.find("Página no encontrada"), std::string::npos);
}

TEST_P(Pipeline, FlashMessagesAreReadOnce) {
  auto c = client(app(routes_));
  c.get("/mensajes/poner/");
  EXPECT_EQ(c.get("/mensajes/leer/").body, "success:Cliente guardado;warning:Falta el NIF;");
  EXPECT_EQ(c.get("/mensajes/leer/").body, "");
  // Unread messages wait; several pages add up.
  c.get("/mensajes/poner/");
  // This view doesn't read messages, so the two already waiting stay and the next two are added
  // behind them.
  c.get("/htmx/");
  c.get("/mensajes/poner/");
  EXPECT_EQ(c.get("/mensajes/leer/?otro=1").body,
            "success:Cliente guardado;warning:Falta el NIF;success:Cliente guardado;warning:Falta el NIF;");
  // One added after reading is kept for the next page.
  EXPECT_EQ(c.get("/mensajes/leer/").body, "info:Después de leer;");
  EXPECT_EQ(c.get("/mensajes/leer/").body, "");
}

TEST_P(Pipeline, PartialRequestsOnlyWithHxRequestTrue) {
  auto c = client(app(routes_));
  // Only the exact lower-case "true" counts; "True" and "1" get the full page.
  const std::pair<const char*, const char*> cases[] = {
      {"true", "parcial"}, {"True", "completa"}, {"1", "completa"}, {"", "completa"}, {"false", "completa"}};
  for (const auto& [value, expected] : cases) {
    http::Headers h{{"HX-Request", value}};
    EXPECT_EQ(c.get("/htmx/", {.headers = h}).body, expected) << "«" << value << "»";
  }
  EXPECT_EQ(c.get("/htmx/").body, "completa");
  EXPECT_EQ(c.get("/htmx/", {.htmx = true}).body, "parcial");

  // Sending the browser elsewhere: HX-Redirect for partial requests.
  const http::Response partial = c.get("/a-entrar/?x=1", {.htmx = true});
  // A browser follows a 302 inside the partial request, and the login page would land in the
  // fragment. Here the status is 401 with an empty body, and the target travels in HX-Redirect.
  EXPECT_EQ(partial.status, 401);
  EXPECT_EQ(partial.body, "");
  EXPECT_EQ(partial.headers.value("HX-Redirect"), "/entrar/?next=/a-entrar/");
  const http::Response full = c.get("/a-entrar/", {.headers = {{"HX-Request", "false"}}});
  EXPECT_EQ(full.status, 302);
  EXPECT_EQ(full.headers.value("Location"), "/entrar/?next=/a-entrar/");
  EXPECT_FALSE(full.headers.has("HX-Redirect"));
}

TEST_P(Pipeline, FrameOptionsAppendSlashAndSessionCookie) {
  auto c = client(app(routes_));
  EXPECT_EQ(c.get("/htmx/").headers.value("X-Frame-Options"), "DENY");
  EXPECT_EQ(c.get("/prohibido/").headers.value("X-Frame-Options"), "DENY");
  EXPECT_FALSE(c.get("/incrustable/").headers.has("X-Frame-Options"));

  const http::Response slash = c.get("/con-barra?x=1");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.headers.value("Location"), "/con-barra/?x=1");
  // Only the GET is redirected. Browsers commonly repeat a redirected POST as a GET, which would
  // drop the form.
  EXPECT_EQ(c.post("/con-barra", {}, {.csrf = true}).status, 404);

  EXPECT_EQ(c.get("/htmx/").cookie(middleware::kSessionCookie), nullptr);  // nothing stored, no cookie
  const http::Response r = c.get("/sesion/");
  const http::Cookie* cookie = r.cookie(middleware::kSessionCookie);
  ASSERT_NE(cookie, nullptr);
  EXPECT_TRUE(cookie->http_only);
  EXPECT_FALSE(cookie->secure);
  EXPECT_EQ(cookie->same_site, http::SameSite::lax);
  // Fourteen days in seconds: 14 × 86,400.
  EXPECT_EQ(cookie->max_age, 1'209'600);
  // The cookie value is the key of the stored session. The store is opened on the alias that app()
  // gave to the pipeline.
  EXPECT_EQ(sessions::SessionStore(alias()).load(cookie->value), json({{"visto", true}}));

  install_patch({{"SESSION_COOKIE_SECURE", true}});
  // A new application is needed, since the one built above keeps the settings it was built with.
  auto secure = client(app(routes_), true);
  EXPECT_TRUE(secure.get("/sesion/").cookie(middleware::kSessionCookie)->secure);
}

// Without an instantiation the TEST_P bodies have no engine to run on. The PostgreSQL half is
// skipped when no DSN is set.
VEL_WEB_INSTANTIATE(Pipeline);

}  // namespace
}  // namespace mwtest
