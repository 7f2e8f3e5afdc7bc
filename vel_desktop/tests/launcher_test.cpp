// The launcher's order of steps with recording steps, and the program itself:
// headless until a signal, the seeding lines of a first and a second start,
// no display, and its window under a virtual X server.
#include "vel_desktop/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop_test_support.h"
#include "repo_tuf_support.h"
#include "vel_core/httpclient/client.h"
#include "x11_support.h"

namespace vel::desktop::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the order of steps ------------------------------------------------------

struct Registro {
  // The steps in the order they ran, with the argument where one matters. The tests compare the
  // whole list, so an extra, missing or swapped step fails them.
  std::vector<std::string> pasos;
  std::function<void()> al_servir;  // what the serving phase does
  // Runs inside ensure_db once the step is noted, so a test can make the migration throw.
  std::function<void()> al_migrar;

  // The returned steps keep a pointer to this Registro, so it has to outlive the main() call that
  // receives them.
  Pasos pasos_de_prueba() {
    // Makes the steps that take no argument. The inner lambda holds its own copy of p, because the
    // parameter is gone when anota returns.
    auto anota = [this](std::string p) { return [this, p] { pasos.push_back(p); }; };
    return {
        .check_and_apply = [this](bool nw) { pasos.push_back(nw ? "update(no_window)" : "update"); },
        .setup_framework = anota("setup_framework"),
        .ensure_db =
            [this] {
              pasos.push_back("ensure_db");
              if (al_migrar) al_migrar();
            },
        .backup_sqlite = anota("backup_sqlite"),
        .free_port =
            [this] {
              pasos.push_back("free_port");
              return 4711;
            },
        .start_server = [this](int port) { pasos.push_back("start_server " + std::to_string(port)); },
        .start_sync_worker = anota("start_sync_worker"),
        .servir_sin_ventana =
            [this](const std::string& url) {
              // Noted before al_servir runs, so the entry is there even when al_servir throws. The
              // check is needed because calling an empty std::function throws by itself.
              pasos.push_back("headless " + url);
              if (al_servir) al_servir();
            },
        .servir_con_ventana =
            [this](const std::string& url) {
              pasos.push_back("ventana " + url);
              if (al_servir) al_servir();
            },
        .stop_sync_worker = anota("stop_sync_worker"),
        .backup_al_cerrar = anota("backup_al_cerrar"),
    };
  }
};

// The list of a complete run. The mode changes two entries: the argument of the update step and
// the way of serving.
std::vector<std::string> esperado(bool no_window) {
  return {no_window ? "update(no_window)" : "update",
          "setup_framework",
          "ensure_db",
          "backup_sqlite",
          "free_port",
          "start_server 4711",
          "start_sync_worker",
          std::string(no_window ? "headless" : "ventana") + " http://127.0.0.1:4711/",
          "stop_sync_worker",
          "backup_al_cerrar"};
}

// The flag counts in any position but has to match whole: "--no-window=1" and "-no-window" both
// leave the window mode on.
TEST(Launcher, StepsRunInOrderAndTheModeComesFromAnExactArgument) {
  struct Case {
    std::vector<std::string> argv;
    bool no_window;
  };
  for (const Case& c : {Case{{}, false}, Case{{"--no-window"}, true}, Case{{"--debug", "x", "--no-window"}, true},
                        Case{{"--no-window=1", "-no-window"}, false}}) {
    // A new Registro for each case, since pasos only grows.
    Registro r;
    EXPECT_EQ(main(c.argv, r.pasos_de_prueba()), 0);
    EXPECT_EQ(r.pasos, esperado(c.no_window));
  }
}

// The exception has to leave main() after the two closing steps, so the list is the same as that
// of a windowed run without errors.
TEST(Launcher, AnErrorWhileServingStillStopsTheWorkerAndMakesTheCopyOnClose) {
  Registro r;
  r.al_servir = [] { throw std::runtime_error("la ventana no carga"); };
  EXPECT_THROW(main({}, r.pasos_de_prueba()), std::runtime_error);
  EXPECT_EQ(r.pasos, esperado(false));
}

// ensure_db is the last entry because it is noted before it throws. The closing steps are missing
// too: no worker was started and nothing was served.
TEST(Launcher, AFailingMigrationStartsNothingAndCopiesNothing) {
  Registro r;
  r.al_migrar = [] { throw std::runtime_error("migración rota"); };
  EXPECT_THROW(main({"--no-window"}, r.pasos_de_prueba()), std::runtime_error);
  EXPECT_EQ(r.pasos, (std::vector<std::string>{"update(no_window)", "setup_framework", "ensure_db"}));
}

// ---- the program ---------------------------------------------------------------

// The program started with its own environment, output into files.
class Programa {
 public:
  // Starts exe in a child process. `env` is its complete environment: execve passes on nothing of
  // the test's own, so whatever the program needs has to be in the list.
  Programa(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& env,
           const fs::path& carpeta)
      : out_(carpeta / "stdout.txt"), err_(carpeta / "stderr.txt") {
    pid_ = ::fork();
    if (pid_ == 0) {
      // O_TRUNC empties the files of an earlier run in the same folder, so runs whose output must
      // be kept apart need different folders.
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // By convention argv[0] is the program itself. execve wants char* arrays closed by a null
      // pointer but does not change the strings, hence the casts.
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const auto& v : env) envp.push_back(const_cast<char*>(v.c_str()));
      // execve returns only on failure. The child then ends with 127, the shell's code for a
      // command not found, and through _exit, so that it does not run the test process's exit
      // handlers or flush its copied buffers.
      envp.push_back(nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // Ends a program that esperar() has not collected, for example when an ASSERT leaves the test
  // early. With estado_ set the child is already reaped and its pid may belong to another process,
  // so it must not be signalled.
  ~Programa() {
    if (pid_ > 0 && !estado_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and wait for the same child a second time.
  Programa(const Programa&) = delete;
  Programa& operator=(const Programa&) = delete;

  // Reads the file anew on each call, so while the program runs it gives what has been written so
  // far.
  std::string salida() const { return test::read_text(out_); }
  std::string errores() const { return test::read_text(err_); }
  // Only sends the signal; esperar() collects the result. Call it before esperar() has returned a
  // status, while the pid is still the program's.
  void senal(int s) const { ::kill(pid_, s); }

  // The exit status (or 128 + signal), waiting up to `max`; none on time-out.
  std::optional<int> esperar(std::chrono::seconds max = 60s) {
    // A steady clock, so a change of the system time cannot stretch or cut the wait.
    const auto fin = std::chrono::steady_clock::now() + max;
    while (!estado_ && std::chrono::steady_clock::now() < fin) {
      int st = 0;
      // With WNOHANG waitpid returns 0 while the child runs, which lets the loop give up at `fin`.
      // The child can be reaped just once, so the result stays in estado_ and later calls return
      // it at once.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // An exit with 1 gives 1; an end by SIGKILL, signal 9, gives 137.
        estado_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    return estado_;
  }

  // The address of the "sirviendo en" line, waiting up to `max`.
  std::optional<std::string> direccion(std::chrono::seconds max = 60s) const {
    const std::string antes = "[vel-desktop] sirviendo en http://127.0.0.1:";
    const std::string despues = "/ (Ctrl+C para salir)\n";
    const auto fin = std::chrono::steady_clock::now() + max;
    while (std::chrono::steady_clock::now() < fin) {
      const std::string s = salida();
      const auto a = s.find(antes);
      // A failed first search passes its npos on to b, so the one check below covers both.
      const auto b = a == std::string::npos ? a : s.find(despues, a);
      if (b != std::string::npos) {
        const std::string port = s.substr(a + antes.size(), b - a - antes.size());
        // Anything but digits between the two texts is not a port, and the wait goes on.
        if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos)
          return "http://127.0.0.1:" + port + "/";
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  // Set when waitpid has reaped the child; empty while it runs or has not been collected.
  std::optional<int> estado_;
};

// Moves on by one character after each match, so overlapping matches count: "aa" is found twice in
// "aaa".
int contar(const std::string& texto, const std::string& trozo) {
  int n = 0;
  for (auto at = texto.find(trozo); at != std::string::npos; at = texto.find(trozo, at + 1)) ++n;
  return n;
}

// These three are searched for byte for byte in stderr, accents included, so a new wording in the
// program has to be repeated here.
const std::string kCatalogoPospuesto = "Catálogo pospuesto: aún no hay taller en la BD local (se sembrará después).";
const std::string kMaestrosPospuestos = "Maestros de producto pospuestos: aún no hay taller en la BD local.";
const std::string kCopiaCreada = "[backup-local] Copia creada: ";

// Gives each test its own data folder. Programs started one after another in a test share it, so
// the database and copies of one run are there for the next.
class ProgramaDesktop : public testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist first, since ofstream does not create it.
    fs::create_directories(base_);
    // Terms accepted, copy on close on.
    std::ofstream(base_ / "config.json")
        << R"({"onboarding": "v1", "backup": {"carpeta_externa": "", "al_cerrar": true}})";
  }

  // Data and HOME both point into the test's folder. DISPLAY is left out on purpose of the
  // callers: the window tests add it through `extra`, and the test without a display depends on
  // its absence.
  std::vector<std::string> entorno(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = {"VEL_DATA_BASE=" + base_.string(), "HOME=" + tmp_.path().string(),
                                    "PATH=/usr/bin:/bin", "TZ=Europe/Madrid"};
    // Passed on from the test's own environment, and only when set there.
    for (const char* var : {"VEL_SOURCE_DIR", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(var)) env.push_back(std::string(var) + "=" + v);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // A place for one run's output, next to base_. A name used before gives the same folder again.
  fs::path carpeta(const std::string& nombre) const {
    const fs::path c = tmp_.path() / nombre;
    fs::create_directories(c);
    return c;
  }

  // Has to stay before base_, whose initializer calls tmp_.path(): members are initialized in the
  // order of their declaration.
  test::TempDir tmp_;
  fs::path base_ = tmp_.path() / "base";
};

TEST_F(ProgramaDesktop, HeadlessServesUntilASignalThenCopiesOnCloseAndEndsWithZero) {
  for (const int senal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(senal);
    // An extra argument comes first: it must neither stop the start nor hide --no-window.
    Programa p(VEL_DESKTOP_EXE, {"--otra", "--no-window"}, entorno(), carpeta("s" + std::to_string(senal)));
    // The program chooses its port, so the test learns it from this line and then knows where to
    // send the request.
    const auto url = p.direccion();
    ASSERT_TRUE(url) << p.errores();
    const auto r = core::httpclient::Client().get(*url + "healthz/");
    EXPECT_EQ(r.status, 200);

    p.senal(senal);

    EXPECT_EQ(p.esperar(), 0) << p.errores();
    // The close copy comes after the signal; the start-up one was made only
    // on the first start (the next are within 20 hours).
    const std::string err = p.errores();
    // Cutting stderr here leaves out the start-up copy of the first round, so the count is 1 in
    // each of the three.
    const auto at = err.find("recibida: cerrando");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(contar(err.substr(at), kCopiaCreada), 1) << err;
  }
}

// Four programs run on one data folder: a start without a workshop, the creation of one, a start
// that seeds and a start with a table missing. Each needs the state left by the one before, so
// their order matters.
TEST_F(ProgramaDesktop, SeedingWaitsForAWorkshopAndRunsOnceOneExists) {
  {
    Programa p(VEL_DESKTOP_EXE, {"--no-window"}, entorno(), carpeta("1"));
    ASSERT_TRUE(p.direccion()) << p.errores();
    p.senal(SIGINT);
    ASSERT_EQ(p.esperar(), 0);
    EXPECT_EQ(contar(p.errores(), kCatalogoPospuesto), 1) << p.errores();
    EXPECT_EQ(contar(p.errores(), kMaestrosPospuestos), 1);
  }
  {
    // Creates the workshop in the same data folder. It has to end before the next start, which
    // looks for it.
    Programa m(VEL_MANAGE_EXE,
               {"bootstrap_taller", "--taller-id", "4b9d1c52-8f0e-4d43-9a43-0d6f0d1f5a11", "--nombre", "Talleres Uno"},
               entorno({"VEL_SETTINGS_MODULE=vel_server.config.settings.local"}), carpeta("m"));
    ASSERT_EQ(m.esperar(), 0) << m.errores();
  }
  Programa p(VEL_DESKTOP_EXE, {"--no-window"}, entorno(), carpeta("2"));
  ASSERT_TRUE(p.direccion()) << p.errores();
  p.senal(SIGINT);
  ASSERT_EQ(p.esperar(), 0);
  const std::string err = p.errores();
  // "pospuesto" is also part of "pospuestos", so this one search rules out both waiting messages.
  EXPECT_EQ(err.find("pospuesto"), std::string::npos) << err;
  EXPECT_EQ(err.find("falló en el arranque"), std::string::npos) << err;
  {
    // The program has ended by now, and the block closes this connection before the next start, so
    // the two do not have the file open together.
    test::Db db(base_ / "produccion" / "local.sqlite3");
    EXPECT_GT(std::stoi(db.scalar("SELECT count(*) FROM vel_domain_marcavehiculo")), 0);
    // A catalogue the seeding cannot write: its warning, and the start goes on.
    db.exec("DROP TABLE vel_domain_modelovehiculo");
  }
  Programa t(VEL_DESKTOP_EXE, {"--no-window"}, entorno(), carpeta("3"));
  ASSERT_TRUE(t.direccion()) << t.errores();
  t.senal(SIGINT);
  ASSERT_EQ(t.esperar(), 0);
  EXPECT_EQ(contar(t.errores(), "seed_catalogo falló en el arranque del escritorio (se reintentará)."), 1)
      << t.errores();
  // The shorter text matches a failure of any start-up task. With 1 here as well, the line of
  // seed_catalogo is the only one.
  EXPECT_EQ(contar(t.errores(), "falló en el arranque"), 1) << t.errores();
}

// The error has to name the module given here, which shows that the launcher did not replace it
// with its own. No signal is sent: the program ends by itself with 1, before serving and before
// any copy.
TEST_F(ProgramaDesktop, TheEnvironmentsSettingsModuleIsKeptAndAFailedStartServesNothing) {
  Programa p(VEL_DESKTOP_EXE, {"--no-window"}, entorno({"VEL_SETTINGS_MODULE=vel_server.config.settings.otro"}),
             carpeta("m"));
  EXPECT_EQ(p.esperar(), 1);
  const std::string err = p.errores();
  EXPECT_NE(err.find("velmora-desktop: no se puede arrancar: "), std::string::npos) << err;
  EXPECT_NE(err.find("vel_server.config.settings.otro"), std::string::npos) << err;
  EXPECT_EQ(p.salida().find("sirviendo"), std::string::npos);
  EXPECT_EQ(err.find("[backup-local]"), std::string::npos) << err;
}

// With no DISPLAY in the environment and no --no-window, the failure comes in the serving phase.
// The start-up copy is made by then and the closing steps still run.
TEST_F(ProgramaDesktop, WithoutADisplayItSaysSoInOneLineAndStillCopiesOnClose) {
  // GTK keeps its own allocations until the end: no leak check for it.
  Programa p(VEL_DESKTOP_EXE, {}, entorno({"ASAN_OPTIONS=detect_leaks=0"}), carpeta("x"));
  const auto st = p.esperar();
  // After a time-out there is no value, so this has to come before *st.
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  const std::string err = p.errores();
  EXPECT_NE(err.find("velmora-desktop: no hay pantalla donde abrir la ventana; arranca con --no-window para servir "
                     "sin ventana\n"),
            std::string::npos)
      << err;
  // The start-up copy and the copy on close.
  EXPECT_EQ(contar(err, kCopiaCreada), 2) << err;
}

// ---- the window ------------------------------------------------------------------

// A virtual X server on a display number it picks itself, for one test.
struct XvfbPrueba {
  // Stays -1 when the pipe cannot be made, and the destructor then has nothing to end.
  pid_t pid = -1;
  std::string display;  // ":N"; empty when it did not start

  // With -displayfd Xvfb picks a free display, and writes its number and a line break to the
  // descriptor once it is ready. Reading the pipe therefore gives the number and also waits for
  // the server.
  XvfbPrueba() {
    int tubo[2];
    if (::pipe(tubo) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(tubo[0]);
      // The write end stays open across execl, so its number can be passed as text.
      const std::string fd = std::to_string(tubo[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(tubo[1]);
    // The parent has closed its write end by now. If it had not, a failed Xvfb would leave the
    // read waiting forever instead of ending with an empty number. "99" and a line break give
    // ":99".
    std::string numero;
    char c;
    while (::read(tubo[0], &c, 1) == 1 && c != '\n') numero += c;
    ::close(tubo[0]);
    if (!numero.empty()) display = ":" + numero;
  }
  // SIGTERM lets Xvfb shut down in order, and waitpid keeps it from staying behind as a zombie.
  ~XvfbPrueba() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  XvfbPrueba(const XvfbPrueba&) = delete;
  XvfbPrueba& operator=(const XvfbPrueba&) = delete;
};

// The window named "Velmora" on the display, waiting up to a minute.
std::optional<test::VentanaX> esperar_ventana(const std::string& display) {
  std::optional<test::VentanaX> w;
  // 600 tries with 100 ms between them make the minute, plus the time of the searches themselves.
  for (int i = 0; i < 600 && !w; ++i) {
    w = test::buscar_ventana_x(display, "Velmora");
    if (!w) std::this_thread::sleep_for(100ms);
  }
  return w;
}

TEST_F(ProgramaDesktop, WindowOpensOnThePageShellAndClosingItEndsWithZeroAfterTheCopyOnClose) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "sin Xvfb";
  // Declared before p, so it is destroyed after it: when an ASSERT leaves early, the program is
  // ended before its display goes away.
  XvfbPrueba xvfb;
  ASSERT_FALSE(xvfb.display.empty());
  const std::string display = xvfb.display;

  Programa p(VEL_DESKTOP_EXE, {},
             entorno({"DISPLAY=" + display, "WEBKIT_DISABLE_COMPOSITING_MODE=1", "ASAN_OPTIONS=detect_leaks=0"}),
             carpeta("w"));
  const auto w = esperar_ventana(display);
  ASSERT_TRUE(w) << p.errores();
  // The window has to be smaller than the 1400x900 screen of XvfbPrueba to be whole in the
  // picture.
  EXPECT_EQ(w->ancho, 1366);
  EXPECT_EQ(w->alto, 850);

  // Let the page load, then keep a picture of the screen.
  std::this_thread::sleep_for(6s);
  // With the variable set, the picture goes to that path; otherwise it is removed with the test's
  // folder.
  const char* donde = std::getenv("VEL_TEST_CAPTURA_VENTANA");
  const fs::path captura = donde ? fs::path(donde) : tmp_.path() / "ventana.png";
  if (::access("/usr/bin/import", X_OK) == 0) {
    const std::string cmd = "DISPLAY=" + display + " /usr/bin/import -window root '" + captura.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // A screen of one plain colour compresses to a small file, so the size is a rough sign that
    // something was drawn.
    EXPECT_GT(fs::file_size(captura), 10'000u);
  }

  ASSERT_TRUE(test::cerrar_ventana_x(display, w->id));
  EXPECT_EQ(p.esperar(), 0) << p.errores();
  const std::string err = p.errores();
  EXPECT_EQ(contar(err, kCopiaCreada), 2) << err;
}

TEST_F(ProgramaDesktop, AStagedUpdateIsInstalledAtTheNextStartBeforeAnythingElse) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "sin Xvfb";
  XvfbPrueba xvfb;
  ASSERT_FALSE(xvfb.display.empty());
  // Version 99.0.0's program is a script that leaves a mark when started.
  const fs::path marca = tmp_.path() / "nuevo-arrancado";
  // The update is installed here, away from VEL_DESKTOP_EXE, so both starts run the same built
  // program.
  const fs::path instalado = tmp_.path() / "instalado";
  fs::create_directories(instalado);
  test::RepoTuf repo(tmp_.path() / "repo");
  // The script's output ends in a line break, which is why the mark is compared with "nueva\n".
  const std::string guion = "#!/bin/sh\necho nueva > '" + marca.string() + "'\n";
  repo.publicar({{"Velmora-99.0.0.tar.gz",
                  test::tar_gz({{"velmora-desktop", guion, test::Miembro::fichero, 0755}, {"LEEME.txt", "99"}})}});
  const auto env =
      entorno({"DISPLAY=" + xvfb.display, "WEBKIT_DISABLE_COMPOSITING_MODE=1", "ASAN_OPTIONS=detect_leaks=0",
               "VEL_UPDATE_FORCE=1", "VEL_UPDATE_ROOT=" + repo.root_inicial().string(), "VEL_UPDATE_URL=" + repo.url(),
               "VEL_UPDATE_INSTALL_DIR=" + instalado.string()});

  // First start: staged, then the installed version runs as usual.
  {
    Programa p(VEL_DESKTOP_EXE, {}, env, carpeta("1"));
    const auto w = esperar_ventana(xvfb.display);
    ASSERT_TRUE(w) << p.errores();
    ASSERT_TRUE(test::cerrar_ventana_x(xvfb.display, w->id));
    ASSERT_EQ(p.esperar(), 0) << p.errores();
    // pendiente.json is what the second start finds. The missing mark shows that staging did not
    // run the new program.
    EXPECT_TRUE(fs::exists(base_ / "update" / "pendiente.json")) << p.errores();
    EXPECT_FALSE(fs::exists(marca));
  }
  // Next start: verified again and installed before the framework, the
  // database or the window; the new program starts in its place.
  Programa p(VEL_DESKTOP_EXE, {}, env, carpeta("2"));
  // The script opens no window and ends at once, so there is nothing to close in this run.
  ASSERT_EQ(p.esperar(), 0) << p.errores();
  EXPECT_EQ(test::read_text(marca), "nueva\n");
  EXPECT_EQ(test::read_text(instalado / "velmora-desktop"), guion);
  EXPECT_EQ(test::read_text(instalado / "LEEME.txt"), "99");
  const std::string err = p.errores();
  EXPECT_NE(err.find("Aplicando actualización pendiente 99.0.0…"), std::string::npos) << err;
  // No backup and no seeding line: the old program went no further than the update step.
  EXPECT_EQ(err.find("[backup-local]"), std::string::npos) << err;
  EXPECT_EQ(err.find("pospuesto"), std::string::npos) << err;
}

}  // namespace
}  // namespace vel::desktop::launcher
