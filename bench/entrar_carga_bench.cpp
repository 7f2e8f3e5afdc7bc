// A page's latency on the desktop server while sixteen clients fail to sign
// in at the same time.
//
// The desktop application (SQLite, the in-process cache, 600,000-iteration
// password hashes, 8 workers) serves on a loopback port with one workshop and
// one staff account. Sixteen client threads post wrong passwords to
// "/entrar/"; a seventeenth asks for the page shell "/ayuda/" every 20 ms and times
// each answer. Every request opens its own connection (as a new visitor
// would), so each one queues for a worker like any other.
//
//   BM_PaginaConEntradasFallidas/0: in rounds (all sixteen at once, the next
//   round when the last has its answer) against one account, whose counter
//   is removed before each round as when its window has passed: each round
//   the throttle lets five passwords be verified and refuses eleven.
//   BM_PaginaConEntradasFallidas/1: the same rounds, every attempt with an
//   identifier of its own, so none is throttled and each costs a hash.
//   BM_PaginaConEntradasFallidas/2: identifiers of their own and no rounds:
//   each client sends its next attempt as soon as it has an answer, so
//   sixteen hashes are always waiting for the eight workers (the worst case).
//
// Reported: the page's median, 90th percentile and worst latency, the
// sign-in answers and verifications per second. Build without sanitizers
// and run bench/entrar_carga.sh (VEL_BENCH_CARGA_SEGUNDOS, default 10).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vel_core/auth/password.h"
#include "vel_core/cache/cache.h"
#include "vel_core/db/registry.h"
#include "vel_core/http/server.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/runner.h"
#include "vel_domain/models.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/tenancy.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/wsgi.h"
#include "vel_ui/legal.h"
#include "vel_ui/views/auth.h"

namespace {

namespace fs = std::filesystem;
namespace http = vel::core::http;
namespace config = vel::server::config;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kWorkers = 8;
constexpr int kClientes = 16;
constexpr std::string_view kTelefono = "600111222";
// The CSRF secret the clients hold in their cookie and send in the form.
constexpr std::string_view kCsrf = "AbCdEfGhIjKlMnOpQrStUvWxYz012345";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  try {
    return std::stoi(v);
  } catch (const std::exception&) {
    return fallback;
  }
}

// The desktop application on a migrated database with one workshop and one
// staff account whose password hash has the desktop's iteration count.
struct Escritorio {
  fs::path data_dir;
  config::Aplicacion app;

  Escritorio() {
    data_dir = fs::temp_directory_path() / ("velmora-bench-entrar-" + std::to_string(::getpid()));
    fs::create_directories(data_dir);
    ::setenv("VEL_DATA_BASE", data_dir.string().c_str(), 1);
    vel::core::install_settings(config::cargar_settings(config::kModuloLocal, {{"VEL_DATA_DIR", data_dir.string()}}));
    config::configurar_bases_de_datos(vel::core::settings());
    config::registrar_aplicaciones();
    vel::ui::marcar_onboarding(vel::ui::TERMINOS_VERSION);
    vel::core::migrations::migrate(vel::core::db::connection(), vel::core::migrations::registry());
    {
      vel::domain::Taller taller;
      taller.nombre_comercial = "Taller de pruebas";
      taller.razon_social = "Taller de pruebas S.L.";
      taller.nif = "B00000001";
      taller.save();
      vel::domain::UsarTaller scope(taller.id.get());
      vel::domain::services::crear_perfil(
          taller.id.get(), {.rol = "admin", .telefono = std::string(kTelefono), .password = "la-buena"});
    }
    vel::core::db::close_connection();
    app = config::crear_aplicacion(vel::core::settings(), vel::core::staticfiles::source_root());
  }
  ~Escritorio() {
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }
};

Escritorio& escritorio() {
  static Escritorio e;
  return e;
}

// One request on a new connection; the whole answer, or "" when the
// exchange failed.
std::string intercambio(int port, const std::string& peticion) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, peticion.data(), peticion.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(peticion.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string peticion_entrar(int port, const std::string& telefono) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string cuerpo = "csrfmiddlewaretoken=" + std::string(kCsrf) + "&telefono=" + telefono + "&password=mala";
  return "POST /entrar/ HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
         "\r\nCookie: csrftoken=" + std::string(kCsrf) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(cuerpo.size()) +
         "\r\nConnection: close\r\n\r\n" + cuerpo;
}

std::string peticion_pagina(int port) {
  return "GET /ayuda/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nCookie: csrftoken=" + std::string(kCsrf) +
         "\r\nConnection: close\r\n\r\n";
}

double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_PaginaConEntradasFallidas(benchmark::State& state) {
  const bool rotar = state.range(0) != 0;
  const bool rondas = state.range(0) != 2;
  Escritorio& e = escritorio();
  const auto duracion = std::chrono::seconds(env_int("VEL_BENCH_CARGA_SEGUNDOS", 10));
  std::atomic<long> verificaciones{0};
  vel::core::auth::set_password_check_probe([&] { ++verificaciones; });

  std::vector<double> latencias;
  long respuestas = 0;
  std::string error;
  double segundos = 0;
  for (auto _ : state) {
    http::Server server(e.app.handler, config::opciones_servidor(vel::core::settings(), kWorkers));
    const int port = server.bind("127.0.0.1", 0);
    server.start_in_thread();
    const std::string clave = "login_intentos:127.0.0.1:+34" + std::string(kTelefono);
    std::atomic<bool> parar{false};
    std::atomic<long> contestadas{0};
    std::atomic<long> siguiente{0};
    std::mutex mu;
    // Between rounds: the account's counter goes, as when its window ends.
    std::barrier ronda(kClientes, [&]() noexcept { vel::core::cache::default_cache().delete_(clave); });
    std::vector<std::thread> clientes;
    for (int i = 0; i < kClientes; ++i) {
      clientes.emplace_back([&] {
        while (true) {
          if (rondas) ronda.arrive_and_wait();
          if (parar) break;
          const std::string telefono = rotar ? "6" + std::to_string(10'000'000 + siguiente++) : std::string(kTelefono);
          const std::string r = intercambio(port, peticion_entrar(port, telefono));
          const bool esperada =
              r.rfind("HTTP/1.1 200", 0) == 0 && (r.find(std::string(vel::ui::ERROR_CREDENCIALES)) != std::string::npos ||
                                                  r.find(std::string(vel::ui::ERROR_THROTTLE)) != std::string::npos);
          if (!esperada) {
            std::lock_guard lock(mu);
            if (error.empty()) error = "el inicio de sesión no respondió como se esperaba: " + r.substr(0, 300);
          }
          ++contestadas;
        }
      });
    }
    std::vector<double> medidas;
    std::this_thread::sleep_for(200ms);  // the first round under way
    const long verificadas_antes = verificaciones;
    const long contestadas_antes = contestadas;
    const auto desde = Clock::now();
    while (Clock::now() - desde < duracion) {
      const auto t0 = Clock::now();
      const std::string r = intercambio(port, peticion_pagina(port));
      const auto t1 = Clock::now();
      if (r.rfind("HTTP/1.1 200", 0) != 0) {
        std::lock_guard lock(mu);
        if (error.empty()) error = "la página no respondió 200: " + r.substr(0, 300);
      }
      medidas.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      std::this_thread::sleep_for(20ms);
    }
    segundos = std::chrono::duration<double>(Clock::now() - desde).count();
    verificaciones -= verificadas_antes;
    respuestas = contestadas - contestadas_antes;
    parar = true;
    for (auto& c : clientes) c.join();
    server.stop();
    latencias = std::move(medidas);
  }
  vel::core::auth::set_password_check_probe({});
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double mediana = percentil(latencias, 0.5);
  const double p90 = percentil(latencias, 0.9);
  const double peor = latencias.empty() ? 0 : *std::max_element(latencias.begin(), latencias.end());
  state.counters["pagina_mediana_ms"] = mediana;
  state.counters["pagina_p90_ms"] = p90;
  state.counters["pagina_max_ms"] = peor;
  state.counters["entradas_s"] = static_cast<double>(respuestas) / segundos;
  state.counters["verificaciones_s"] = static_cast<double>(verificaciones.load()) / segundos;
  std::printf("%s: página / mediana %.1f ms, p90 %.1f ms, máx %.1f ms (%zu peticiones); %.1f entradas/s, %.1f "
              "verificaciones/s\n",
              !rotar ? "una cuenta, en rondas" : rondas ? "un identificador por intento, en rondas"
                                                       : "un identificador por intento, sin pausa",
              mediana, p90, peor, latencias.size(),
              static_cast<double>(respuestas) / segundos, static_cast<double>(verificaciones.load()) / segundos);
}
BENCHMARK(BM_PaginaConEntradasFallidas)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
