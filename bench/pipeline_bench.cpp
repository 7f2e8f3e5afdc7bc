// The page shell through the whole application pipeline, against a bare
// cpp-httplib handler returning a fixed string.
//
// BM_PageShellInProcess: one GET of the page shell (the help page) through the pipeline in-process (no
// sockets), per request.
// BM_PageShellVsBareHandlerWrk: both servers in turn on a loopback port with
// the same 8 workers and keep-alive settings, loaded by wrk for a bounded time
// (VEL_BENCH_WRK_SECONDS, default 5; VEL_BENCH_WRK_CONNECTIONS, default 16);
// reports both request rates and their ratio. Skipped when wrk is not
// installed (bench/pipeline_wrk.sh installs it and runs this).
//
// The page is served under the desktop settings on a migrated SQLite file in
// a throw-away folder, with one database read per request in front of it
// (the read the page frame's workshop lookup makes). wrk sends the CSRF
// cookie a browser would hold after its first visit.

// The same configuration macros as the library build (pkg-config cpp-httplib),
// so that the class layouts match the shared library.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "vel_core/db/registry.h"
#include "vel_core/http/server.h"
#include "vel_core/http/test_client.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/runner.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/wsgi.h"
#include "vel_ui/legal.h"
#include "wrk_support.h"

namespace {

namespace fs = std::filesystem;
namespace http = vel::core::http;
namespace config = vel::server::config;
using velbench::have_wrk;
using velbench::run_wrk;
using velbench::WrkResult;

constexpr std::size_t kWorkers = 8;

// The desktop application on a migrated database, built once.
struct ShellApp {
  fs::path data_dir;
  config::Aplicacion app;
  http::Handler handler;

  ShellApp() {
    data_dir = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(::getpid()));
    fs::create_directories(data_dir);
    // The installation file lives in the throw-away folder too; the terms are
    // accepted, as on any desktop past its first run, so the help page is the page shell.
    ::setenv("VEL_DATA_BASE", data_dir.string().c_str(), 1);
    vel::core::Settings settings = config::cargar_settings(config::kModuloLocal, {{"VEL_DATA_DIR", data_dir.string()}});
    vel::core::install_settings(settings);
    config::configurar_bases_de_datos(vel::core::settings());
    config::registrar_aplicaciones();
    vel::ui::marcar_onboarding(vel::ui::TERMINOS_VERSION);
    vel::core::migrations::migrate(vel::core::db::connection(), vel::core::migrations::registry());
    vel::core::db::close_connection();
    app = config::crear_aplicacion(vel::core::settings(), vel::core::staticfiles::source_root());
    http::Pipeline read;
    read.use([](http::Request& request, const http::Handler& next) {
      vel::core::db::connection().query_one("SELECT COUNT(*) FROM vel_migrations");
      return next(request);
    });
    handler = read.build(app.handler);
  }
  ~ShellApp() {
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }
};

ShellApp& shell() {
  static ShellApp app;
  return app;
}

void BM_PageShellInProcess(benchmark::State& state) {
  http::TestClientOptions options;
  options.host = "127.0.0.1";
  http::TestClient client(shell().handler, options);
  for (auto _ : state) {
    http::Response r = client.get(velbench::kPaginaMarco);
    if (r.status != 200) {
      state.SkipWithError("la página de inicio no responde 200");
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_PageShellInProcess);

// The CSRF cookie a browser holds after its first page, so that the load is
// that of returning visits (the token is masked anew on every page).
std::string browser_cookie() {
  http::TestClientOptions options;
  options.host = "127.0.0.1";
  http::TestClient client(shell().handler, options);
  const http::Response r = client.get(velbench::kPaginaMarco);
  if (r.status != 200) throw std::runtime_error("la página de inicio responde " + std::to_string(r.status));
  const http::Cookie* csrf = r.cookie("csrftoken");
  return csrf != nullptr ? "csrftoken=" + csrf->value : std::string();
}

// The bare handler: cpp-httplib alone, same pool size and keep-alive limits
// as the application server.
class BareServer {
 public:
  BareServer() {
    svr_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    svr_.set_tcp_nodelay(true);
    svr_.set_keep_alive_max_count(http::ServerOptions{}.keep_alive_max_count);
    svr_.set_keep_alive_timeout(http::ServerOptions{}.keep_alive_timeout_seconds);
    svr_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::yield();
  }
  ~BareServer() {
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

void BM_PageShellVsBareHandlerWrk(benchmark::State& state) {
  if (!have_wrk()) {
    state.SkipWithError("wrk no está instalado (bench/pipeline_wrk.sh lo instala)");
    return;
  }
  WrkResult page, bare;
  for (auto _ : state) {
    {
      http::Server server(shell().handler, config::opciones_servidor(vel::core::settings(), kWorkers));
      const int port = server.bind("127.0.0.1", 0);
      server.start_in_thread();
      try {
        page = run_wrk(port, velbench::kPaginaMarco, browser_cookie());
      } catch (const std::exception& e) {
        page.error = e.what();
      }
      server.stop();
    }
    {
      BareServer server;
      bare = run_wrk(server.port());
    }
  }
  if (!page.error.empty() || !bare.error.empty()) {
    state.SkipWithError((page.error + bare.error).c_str());
    return;
  }
  const double ratio = bare.requests_per_second > 0 ? page.requests_per_second / bare.requests_per_second : 0;
  state.counters["pagina_req_s"] = page.requests_per_second;
  state.counters["bare_req_s"] = bare.requests_per_second;
  state.counters["ratio"] = ratio;
  std::printf("página por el pipeline completo: %.0f req/s\n", page.requests_per_second);
  std::printf("manejador cpp-httplib desnudo:   %.0f req/s\n", bare.requests_per_second);
  std::printf("proporción: %.1f %% (objetivo: al menos 40 %%)\n", ratio * 100);
}
BENCHMARK(BM_PageShellVsBareHandlerWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
