// Access control through the whole pipeline on each engine: the role guard,
// the workshop of a request, staff sign-in with its throttle and sign-out.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "ui_test_support.h"
#include "vel_core/auth/password.h"
#include "vel_core/cache/memory_cache.h"
#include "vel_core/datetime.h"
#include "vel_core/middleware/sessions.h"
#include "vel_core/sessions/store.h"
#include "vel_ui/views/auth.h"

namespace uitest {
namespace {

using domain::Rol;

// Each test of this fixture runs once per database engine. GetParam() tells which one is in use.
class Acceso : public UiWeb {
 protected:
  // The cache each deployment signs in with: the desktop's in-process one
  // beside SQLite, the cloud's database table beside PostgreSQL.
  std::unique_ptr<core::cache::ScopedDefaultCache> cache_del_despliegue() const {
    // A null result leaves the current cache in place. Tests keep the returned pointer in a local
    // variable, because the replacement must last as long as the requests do.
    if (GetParam() == mwtest::TestEngine::postgresql) return nullptr;
    return std::make_unique<core::cache::ScopedDefaultCache>(std::make_shared<core::cache::MemoryCache>());
  }
};

// Counts the password verifications on every thread, and those that ran
// while their thread's connection held the database's write lock.
class SondaHashes {
 public:
  // The probe is global and captures this object, so one instance at a time can count. It looks up
  // the connection inside the callback, on the thread that is verifying, because each thread has
  // its own.
  explicit SondaHashes(std::string alias) : alias_(std::move(alias)) {
    core::auth::set_password_check_probe([this] {
      ++verificaciones;
      if (core::db::connection(alias_).holds_write_lock()) ++con_bloqueo;
    });
  }
  // Removes the probe before the counters disappear; a later verification would otherwise write to
  // a destroyed object.
  ~SondaHashes() { core::auth::set_password_check_probe({}); }
  // A copy would count nothing, yet its destructor would remove the original's probe.
  SondaHashes(const SondaHashes&) = delete;
  SondaHashes& operator=(const SondaHashes&) = delete;

  // Atomic because requests on several threads increment them at once.
  std::atomic<int> verificaciones{0};
  std::atomic<int> con_bloqueo{0};

 private:
  std::string alias_;
};

// Failure messages print the position in this list: quien=3 is mecanico.
enum class Quien { anonimo, sin_perfil, admin, mecanico, cliente };

// Runs a table of visitor, path and headers through the whole application. The rows show the order
// of the guard: no login required, then not signed in, then customer, then missing profile or
// wrong role.
TEST_P(Acceso, RoleGuardAnswersInTheOrderOfItsSteps) {
  const domain::Taller t = taller("Uno");
  const auto admin = perfil(t, Rol::admin, "600000001", "clave-1");
  const auto mecanico = perfil(t, Rol::mecanico, "600000002", "clave-2");
  const auto cliente = perfil(t, Rol::cliente, "600000003", "clave-3");
  const core::auth::User sin_perfil = make_user("suelto", "x");
  struct Case {
    bool login;
    Quien quien;
    std::string path;
    std::string hx;  // HX-Request value, "" = none
    int status;
    std::string location;  // Location or HX-Redirect
    std::string actual = "";  // HX-Current-URL, "" = none
  };
  // With login off, even a mechanic opens the admin view. With it on, just the exact value "true"
  // makes a fragment request: "1" and "false" get the ordinary 302. The page address header counts
  // for fragments alone, and its query is encoded, "?q=x" becoming "%3Fq%3Dx", so that it stays
  // inside the next parameter.
  const Case cases[] = {
      {false, Quien::anonimo, "/prueba/admin/", "", 200, ""},
      {false, Quien::mecanico, "/prueba/admin/", "", 200, ""},
      {true, Quien::anonimo, "/prueba/staff/", "", 302, "/entrar/?next=/prueba/staff/"},
      {true, Quien::anonimo, "/prueba/staff/", "true", 401, "/entrar/?next=/prueba/staff/"},
      // A fragment leads back to the page that asked for it, not to itself.
      {true, Quien::anonimo, "/prueba/staff/", "true", 401, "/entrar/?next=/clientes/%3Fq%3Dx",
       "http://testserver/clientes/?q=x"},
      {true, Quien::anonimo, "/prueba/staff/", "", 302, "/entrar/?next=/prueba/staff/", "http://testserver/x/"},
      {true, Quien::anonimo, "/prueba/admin/", "false", 302, "/entrar/?next=/prueba/admin/"},
      {true, Quien::anonimo, "/prueba/admin/", "1", 302, "/entrar/?next=/prueba/admin/"},
      {true, Quien::cliente, "/prueba/staff/", "", 302, "/portal/"},
      {true, Quien::cliente, "/prueba/admin/", "true", 401, "/portal/"},
      {true, Quien::sin_perfil, "/prueba/staff/", "", 403, ""},
      {true, Quien::mecanico, "/prueba/admin/", "", 403, ""},
      {true, Quien::mecanico, "/prueba/staff/", "", 200, ""},
      {true, Quien::admin, "/prueba/admin/", "", 200, ""},
  };
  for (const auto& c : cases) {
    login_requerido(c.login);
    // A new client per row starts without cookies, so no sign-in carries over from the row before.
    auto web = client(aplicacion());
    // force_login() skips the sign-in form, which keeps the throttle and the password check out of
    // this test.
    switch (c.quien) {
      case Quien::anonimo:
        break;
      case Quien::sin_perfil:
        web.force_login(sin_perfil);
        break;
      case Quien::admin:
        web.force_login(usuario(admin));
        break;
      case Quien::mecanico:
        web.force_login(usuario(mecanico));
        break;
      case Quien::cliente:
        web.force_login(usuario(cliente));
        break;
    }
    http::Headers headers;
    // An empty value means that the header is not sent at all, which differs from sending it
    // empty.
    if (!c.hx.empty()) headers.set("HX-Request", c.hx);
    if (!c.actual.empty()) headers.set("HX-Current-URL", c.actual);
    const http::Response r = web.get(c.path, {.headers = headers});
    const std::string what = c.path + " hx=" + c.hx + " quien=" + std::to_string(static_cast<int>(c.quien));
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    if (c.status == 200) {
      // The body comes from the test view, so it proves that the guard let the request through to
      // it.
      EXPECT_EQ(r.body, "vista") << what;
    }
    if (c.status == 302) {
      EXPECT_EQ(r.headers.value("Location"), c.location) << what;
    }
    // A 302 would be followed silently by the browser and its page placed inside the fragment. The
    // 401 carries the address in HX-Redirect instead, and the empty body leaves nothing to insert.
    if (c.status == 401) {
      EXPECT_EQ(r.headers.value("HX-Redirect"), c.location) << what;
      EXPECT_EQ(r.body, "") << what;
    }
    // A signed-in person without the right role gets an error page and no redirect, since signing
    // in again would not help.
    if (c.status == 403) {
      EXPECT_EQ(plantilla(r), "vel_ui/403.html") << what;
    }
  }
}

// Adds workshops one by one and checks what the same view gets: none, the single one, one of
// several, a refusal, and at last the one of the signed-in profile.
TEST_P(Acceso, WorkshopOfTheRequest) {
  auto web = client(aplicacion());
  // None yet: the screens show empty states.
  login_requerido(false);
  // The test view answers "-" when there is no workshop.
  EXPECT_EQ(client(aplicacion()).get("/prueba/taller/").body, "-");
  const domain::Taller uno = taller("Uno");
  EXPECT_EQ(client(aplicacion()).get("/prueba/taller/").body, "Uno");
  const domain::Taller dos = taller("Dos");
  // Several, no login required: the first of them.
  const std::string primero = client(aplicacion()).get("/prueba/taller/").body;
  // Either name is accepted because the query behind it sets no order.
  EXPECT_TRUE(primero == "Uno" || primero == "Dos") << primero;

  // Several, login required, nobody signed in: screens refuse; the page
  // shell still gets a workshop.
  login_requerido(true);
  // This small application is built with an empty error_pages option, so the refusal's own text
  // can be looked for in the body.
  http::Routes rutas;
  rutas.add("", [](http::Request& r) {
    const auto t = ui::_taller(r);
    return http::Response::text(t ? t->nombre_comercial.get() : "-");
  });
  const http::Response r = client(app(rutas, {.error_pages = {}})).get("/");
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find("hay varios y no est"), std::string::npos) << r.body;
  // The page shell does not insist on a certain workshop, so the same situation that gave 403
  // above still yields one of the two.
  const std::string marco = client(aplicacion()).get("/prueba/marco/").body;
  EXPECT_TRUE(marco == "Uno" || marco == "Dos") << marco;

  // Signed in: the profile's workshop, even with several live.
  web = client(aplicacion());
  // The profile belongs to the second workshop, so a result that merely took the first live one
  // could be told apart.
  web.force_login(usuario(perfil(dos, Rol::mecanico, "600000009", "x")));
  EXPECT_EQ(web.get("/prueba/taller/").body, "Dos");
}

// An empty next is left out of the form, so that case tests a missing field and not a blank one.
http::MultiDict credenciales(const std::string& telefono, const std::string& password, const std::string& next = "") {
  http::MultiDict form{{"telefono", telefono}, {"password", password}};
  if (!next.empty()) form.add("next", next);
  return form;
}

// Follows one browser from the sign-in page through failure, success and sign-out. The steps share
// the same client and its cookies, so their order matters.
TEST_P(Acceso, SignInPageAndSubmission) {
  const domain::Taller t = taller("Uno");
  perfil(t, Rol::admin, "600111222", "buena");
  perfil(t, Rol::cliente, "600333444", "cliente");
  auto web = client(aplicacion());

  http::Response r = web.get("/entrar/?next=/clientes/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(plantilla(r), "vel_ui/taller/entrar.html");
  EXPECT_EQ(contexto(r)["next"], "/clientes/");
  for (const char* part :
       {"name=\"telefono\"", "name=\"password\"", "name=\"next\" value=\"/clientes/\"", "name=\"csrfmiddlewaretoken\""})
    EXPECT_NE(r.body.find(part), std::string::npos) << part;

  // A failed attempt shows the form again with status 200. The phone comes back without its outer
  // blanks but with the inner ones as typed, and next survives for the following try.
  r = web.post("/entrar/", credenciales("  600 111 222 ", "mala", "/x/"), {.csrf = true});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], ui::ERROR_CREDENCIALES);
  EXPECT_EQ(contexto(r)["telefono"], "600 111 222");
  EXPECT_EQ(contexto(r)["next"], "/x/");
  EXPECT_NE(r.body.find("Teléfono o contraseña incorrectos"), std::string::npos);
  // Unknown identifiers get the same answer.
  r = web.post("/entrar/", credenciales("699999999", "buena"), {.csrf = true});
  EXPECT_EQ(contexto(r)["error"], ui::ERROR_CREDENCIALES);

  // A session that existed before never becomes the signed-in one.
  core::sessions::SessionStore store(alias());
  // Plants a stored session and puts its key in the browser's cookie, as if the visitor had been
  // browsing before signing in.
  const std::string previa = store.create({{"carrito", "x"}});
  web.raw().cookies()[std::string(core::middleware::kSessionCookie)] = previa;
  r = web.post("/entrar/", credenciales("+34600111222", "buena", "/clientes/?pagina=2"), {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.value("Location"), "/clientes/?pagina=2");
  ASSERT_TRUE(web.session_key());
  // Signing in must change the key and delete the old session; otherwise anyone who knew the
  // earlier key would share the signed-in one.
  EXPECT_NE(*web.session_key(), previa);
  EXPECT_FALSE(store.exists(previa));
  EXPECT_EQ(web.get("/prueba/admin/").status, 200);
  // Already signed in: home.
  EXPECT_EQ(web.get("/entrar/").headers.value("Location"), "/");

  // Sign-out: POST only.
  const std::string sesion = *web.session_key();
  // A GET must leave the session alone, because links and prefetching send GET requests without
  // the user's intent.
  r = web.get("/salir/");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.value("Allow"), "POST");
  EXPECT_TRUE(store.exists(sesion));
  EXPECT_EQ(web.get("/prueba/admin/").status, 200);
  r = web.post("/salir/", {}, {.csrf = true});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/entrar/");
  // The session is gone from the store and not just from the browser, so a kept copy of the cookie
  // opens nothing.
  EXPECT_FALSE(store.exists(sesion));
  EXPECT_EQ(web.get("/prueba/admin/").status, 302);

  // A customer goes to the portal home: by name when the portal is mounted.
  for (const bool con_portal : {false, true}) {
    // The customer asks for a staff page as destination and still lands on the portal. The address
    // is the same whether or not the portal's routes are mounted.
    auto otro = client(aplicacion(con_portal));
    r = otro.post("/entrar/", credenciales("600333444", "cliente", "/prueba/staff/"), {.csrf = true});
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.headers.value("Location"), "/portal/");
  }
}

// Signs in successfully in each case, so that the redirect depends on next alone. A destination
// that is refused or empty becomes "/".
TEST_P(Acceso, DestinationAfterSignInStaysOnTheOwnHost) {
  const domain::Taller t = taller("Uno");
  perfil(t, Rol::admin, "600111222", "buena");
  struct Case {
    bool secure;
    std::string next;
    std::string location;
  } cases[] = {
      {false, "http://otro.example/", "/"},
      {false, "http://testserver/ordenes/", "http://testserver/ordenes/"},
      {true, "http://testserver/ordenes/", "/"},
      {true, "https://testserver/ordenes/", "https://testserver/ordenes/"},
      {false, "", "/"},
  };
  for (const auto& c : cases) {
    auto web = client(aplicacion(), c.secure);
    const http::Response r =
        web.post("/entrar/", credenciales("600111222", "buena", c.next),
                 {.csrf = true,
                  .headers = c.secure ? http::Headers{{"Referer", "https://testserver/entrar/"}} : http::Headers{}});
    ASSERT_EQ(r.status, 302) << c.next << ": " << r.body;
    EXPECT_EQ(r.headers.value("Location"), c.location) << c.next;
  }
  // The query parameter counts when nothing is posted.
  auto web = client(aplicacion());
  const http::Response r = web.post("/entrar/?next=/agenda/", credenciales("600111222", "buena"), {.csrf = true});
  EXPECT_EQ(r.headers.value("Location"), "/agenda/");
}

// Shows that the throttle counts by phone and address, blocks even a correct password, and opens
// again at a fixed time after the first failure.
TEST_P(Acceso, ThrottleRefusesEvenTheRightPasswordUntilTheWindowEnds) {
  // The clock stands still from here on and moves by advance_micros() alone, so the window's edge
  // can be tested to the second without waiting.
  core::ScopedClockOverride reloj(core::Instant::now());
  const domain::Taller t = taller("Uno");
  perfil(t, Rol::admin, "600111222", "buena");
  perfil(t, Rol::mecanico, "600555666", "otra");
  auto web = client(aplicacion());
  const auto intento = [&](const std::string& tel, const std::string& pw) {
    return web.post("/entrar/", credenciales(tel, pw), {.csrf = true});
  };
  // Blanks and hyphens, E.164 and the "00" form share one counter.
  const char* formas[] = {"600 11-12 22", "+34600111222", "0034600111222", "600.111.222", "(600)111222"};
  for (const char* forma : formas) {
    EXPECT_EQ(contexto(intento(forma, "mala"))["error"], ui::ERROR_CREDENCIALES) << forma;
    // One minute passes after each failure: they fall at 0, 60, 120, 180 and 240 s, and the loop
    // ends at 300 s.
    reloj.advance_micros(60'000'000);
  }
  http::Response r = intento("600111222", "buena");
  // The refusal is the sign-in page with another message, not an error status.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], ui::ERROR_THROTTLE);
  const std::string clave = "login_intentos:127.0.0.1:+34600111222";
  EXPECT_EQ(core::cache::default_cache().get(clave), "5");  // the refused attempt is not counted

  // Another identifier from the same address is unaffected.
  auto otro = client(aplicacion());
  // The counter's key holds the phone as well as the address, so colleagues behind one address do
  // not lock each other out.
  EXPECT_EQ(otro.post("/entrar/", credenciales("600555666", "otra"), {.csrf = true}).status, 302);

  // 900 s after the first failure (4 minutes after the last) it works again.
  reloj.advance_micros((900 - 5 * 60 - 1) * 1'000'000LL);
  EXPECT_EQ(contexto(intento("600111222", "buena"))["error"], ui::ERROR_THROTTLE);
  reloj.advance_micros(1'000'000);
  r = intento("600111222", "buena");
  EXPECT_EQ(r.status, 302) << r.body;
  // A successful sign-in deletes the counter, so earlier failures do not count against the next
  // mistake.
  EXPECT_EQ(core::cache::default_cache().get(clave), std::nullopt);
}

// The matching profile is in the second workshop while the first has none, so a search limited to
// the first would fail.
TEST_P(Acceso, CredentialsAreTriedInEveryWorkshop) {
  taller("Uno");
  const domain::Taller dos = taller("Dos");
  perfil(dos, Rol::facturacion, "600777888", "dos");
  auto web = client(aplicacion());
  EXPECT_EQ(web.post("/entrar/", credenciales("600777888", "dos"), {.csrf = true}).status, 302);
  EXPECT_EQ(web.get("/prueba/taller/").body, "Dos");
}

// However many workshops there are, an attempt costs one verification: the
// matching profile's, or a dummy one for an unknown identifier; and none runs
// while the request holds the write lock.
TEST_P(Acceso, EachAttemptVerifiesOneHashWhateverTheWorkshops) {
  // Creates six workshops with phones 600000000 to 600000005. The one sought comes after them and
  // before another, so checking a password per workshop would raise the count.
  for (int i = 0; i < 6; ++i) perfil(taller("Taller " + std::to_string(i)), Rol::admin, "60000000" + std::to_string(i), "x");
  const domain::Taller buscado = taller("Buscado");
  perfil(buscado, Rol::mecanico, "600777888", "buena");
  perfil(taller("Último"), Rol::admin, "600999000", "y");
  const auto cache = cache_del_despliegue();
  // Installed after the profiles exist, so that the count covers the requests alone.
  SondaHashes sonda(alias());
  struct Case {
    const char* telefono;
    const char* password;
    int status;
  } cases[] = {
      {"600777888", "mala", 200},
      {"699999999", "buena", 200},
      {"nadie", "buena", 200},
      {"600 777 888", "buena", 302},
  };
  for (const auto& c : cases) {
    auto web = client(aplicacion());
    // Reset for each row, whereas con_bloqueo adds up over all of them and is checked once at the
    // end.
    sonda.verificaciones = 0;
    const http::Response r = web.post("/entrar/", credenciales(c.telefono, c.password), {.csrf = true});
    EXPECT_EQ(r.status, c.status) << c.telefono;
    // The count is one for unknown identifiers too, so the time an answer takes does not reveal
    // whether the phone is registered.
    EXPECT_EQ(sonda.verificaciones, 1) << c.telefono;
    if (c.status == 302) {
      EXPECT_EQ(web.get("/prueba/taller/").body, "Buscado");
    }
  }
  // Hashing is slow on purpose; done under the write lock, it would hold up every other writer
  // meanwhile.
  EXPECT_EQ(sonda.con_bloqueo, 0);
}

// Simultaneous wrong passwords for one key: each is counted before its
// password is looked at, so exactly five are verified and the rest refused.
TEST_P(Acceso, SimultaneousAttemptsVerifyAtMostFivePasswords) {
  perfil(taller("Uno"), Rol::admin, "600111222", "buena");
  const auto cache = cache_del_despliegue();
  // One handler serves all the threads, as in a running server.
  const http::Handler app = aplicacion();
  SondaHashes sonda(alias());
  constexpr int kIntentos = 24;
  // Holds every thread until all 24 have built their client, so that the posts overlap as much as
  // possible.
  std::latch salida(kIntentos);
  std::atomic<int> incorrectos{0};
  std::atomic<int> frenados{0};
  std::atomic<int> otros{0};
  std::vector<std::thread> hilos;
  for (int i = 0; i < kIntentos; ++i) {
    // Capturing by reference is valid because the threads are joined below, before any of these
    // locals goes out of scope.
    hilos.emplace_back([&] {
      try {
        // Each thread has its own client, hence its own cookies; the phone and the address are the
        // same, so they share one counter.
        core::middleware::WebTestClient web(app, mwtest::client_options(false), alias());
        salida.arrive_and_wait();
        const json error = contexto(web.post("/entrar/", credenciales("600111222", "mala"), {.csrf = true}))["error"];
        // The conditional yields the atomic itself, which is then incremented, so each answer
        // lands in exactly one of the three counters.
        ++(error == ui::ERROR_CREDENCIALES ? incorrectos : error == ui::ERROR_THROTTLE ? frenados : otros);
      } catch (const std::exception&) {
        // An exception leaving a thread would end the whole process; counted here, it fails the
        // test through otros instead.
        ++otros;
      }
    });
  }
  for (auto& h : hilos) h.join();
  EXPECT_EQ(otros, 0);
  // Counting after the verification would let several threads pass the limit together, and this
  // number would exceed five.
  EXPECT_EQ(sonda.verificaciones, ui::MAX_INTENTOS);
  EXPECT_EQ(incorrectos, ui::MAX_INTENTOS);
  // With 24 attempts and five verified, 19 are refused.
  EXPECT_EQ(frenados, kIntentos - ui::MAX_INTENTOS);
  // The refused attempts leave the counter at the limit and do not raise it to 24.
  EXPECT_EQ(core::cache::default_cache().get("login_intentos:127.0.0.1:+34600111222"), "5");
  EXPECT_EQ(sonda.con_bloqueo, 0);
}

// Behind the cloud's proxy every visitor reaches the server from the proxy's
// address; the one it forwards keeps their counters apart. Without trusted
// proxies (the desktop) the header changes nothing.
TEST_P(Acceso, BehindTrustedProxiesEachVisitorHasItsOwnCounter) {
  perfil(taller("Uno"), Rol::admin, "600111222", "buena");
  // Each call builds a new application and client, so the counter in the default cache is what
  // links the attempts.
  const auto intento = [&](const std::string& visitante, std::size_t proxies, const std::string& password) {
    http::TestClientOptions opciones = mwtest::client_options(false);
    opciones.remote_addr = "10.0.0.1";
    opciones.request.trusted_proxies = proxies;
    core::middleware::WebTestClient web(aplicacion(), opciones, alias());
    return web.post("/entrar/", credenciales("600111222", password),
                    {.csrf = true, .headers = {{"X-Forwarded-For", "6.6.6.6, " + visitante}}});
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(contexto(intento("1.1.1.1", 1, "mala"))["error"], ui::ERROR_CREDENCIALES);
  EXPECT_EQ(contexto(intento("1.1.1.1", 1, "buena"))["error"], ui::ERROR_THROTTLE);
  // A second visitor behind the same proxy still gets in, although the first has used up the
  // attempts.
  EXPECT_EQ(intento("2.2.2.2", 1, "buena").status, 302);
  EXPECT_EQ(core::cache::default_cache().get("login_intentos:1.1.1.1:+34600111222"), "5");

  for (int i = 0; i < 5; ++i) EXPECT_EQ(contexto(intento("3.3.3.3", 0, "mala"))["error"], ui::ERROR_CREDENCIALES);
  EXPECT_EQ(contexto(intento("4.4.4.4", 0, "buena"))["error"], ui::ERROR_THROTTLE);
}

// Creates the runs of the tests above for the engines; the two tests below need no database and
// stay outside.
VEL_WEB_INSTANTIATE(Acceso);

// Checks the text of the counter's key directly, without a server.
TEST(ThrottleKey, AddressAndIdentifierAsTheyCount) {
  http::Request r;
  r.remote_addr = "10.0.0.7";
  r.headers.set("X-Forwarded-For", "1.2.3.4");
  // The forwarded address is ignored, as this request names no trusted proxy, and the phone is
  // brought to its international form.
  EXPECT_EQ(ui::clave_throttle(r, " 600-111-222 "), "login_intentos:10.0.0.7:+34600111222");
  // An identifier that is no phone loses its outer blanks but keeps its capitals.
  EXPECT_EQ(ui::clave_throttle(r, "  Admin "), "login_intentos:10.0.0.7:Admin");
  r.remote_addr.clear();
  // A request without an address still gets a key, with "?" in its place, and "12" is too short to
  // be taken as a phone.
  EXPECT_EQ(ui::clave_throttle(r, "12"), "login_intentos:?:12");
}

// Tests the destination check alone, with a bare request that has just the host and the scheme.
TEST(SafeDestination, OnlyTheRequestsOwnHost) {
  const struct {
    const char* url;
    bool secure;
    bool ok;
  } cases[] = {
      {"/ordenes/", false, true},
      {"ordenes/", false, true},
      {"/clientes/?q=a#b", true, true},
      {"http://testserver/x/", false, true},
      {"HTTPS://TestServer/x/", false, true},
      {"//testserver/x/", false, true},
      {"//testserver/x/", true, false},
      {"http://testserver/x/", true, false},
      {"https://testserver/x/", true, true},
      {"http://otro.example/", false, false},
      {"//otro.example/", false, false},
      {"///otro.example/", false, false},
      {"/\\otro.example/", false, false},
      {"\\\\otro.example/", false, false},
      {"http://testserver@otro.example/", false, false},
      {"http://testserver:81/", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://testserver/", false, false},
      {"http:/x/", false, false},
      {"http:///x/", false, false},
      {"/\t/otro.example/", false, false},
      {"\x01/x/", false, false},
      {"", false, false},
      {"   ", false, false},
  };
  for (const auto& c : cases) {
    // A new request per row, so no header or scheme remains from the previous one.
    http::Request r;
    r.headers.set("Host", "testserver");
    r.scheme = c.secure ? "https" : "http";
    EXPECT_EQ(ui::destino_seguro(c.url, r), c.ok) << c.url << (c.secure ? " (https)" : "");
  }
}

}  // namespace
}  // namespace uitest
