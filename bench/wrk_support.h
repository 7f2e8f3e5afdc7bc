#pragma once
// Running wrk against a loopback port from a benchmark: request rate and
// latency percentiles of a bounded run (VEL_BENCH_WRK_SECONDS, default 5;
// VEL_BENCH_WRK_CONNECTIONS, default 16), with the cookies a browser would
// send.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace velbench {

// The signed-in page shell the screens are measured against: the help page,
// which draws the shell around a fixed text. "/" is the dashboard.
inline constexpr const char* kPaginaMarco = "/ayuda/";

inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  try {
    return std::stoi(v);
  } catch (const std::exception&) {
    return fallback;
  }
}

inline bool have_wrk() { return std::system("command -v wrk >/dev/null 2>&1") == 0; }

struct WrkResult {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::string error;
};

// "1.23ms", "850.00us", "1.10s" → milliseconds.
inline double wrk_ms(const std::string& out, const std::string& etiqueta) {
  const auto at = out.find("\n" + etiqueta);
  if (at == std::string::npos) return 0;
  char* fin = nullptr;
  const double valor = std::strtod(out.c_str() + at + 1 + etiqueta.size(), &fin);
  const std::string unidad(fin, fin + (fin[0] == 'm' || fin[0] == 'u' ? 2 : 1));
  if (unidad == "us") return valor / 1000;
  if (unidad == "s") return valor * 1000;
  return valor;
}

// `path` starts with "/"; `cookie` is the Cookie header's value or empty.
inline WrkResult run_wrk(int port, const std::string& path = "/", const std::string& cookie = {}) {
  const int seconds = env_int("VEL_BENCH_WRK_SECONDS", 5);
  const int connections = env_int("VEL_BENCH_WRK_CONNECTIONS", 16);
  const std::string header = cookie.empty() ? "" : " -H 'Cookie: " + cookie + "'";
  const std::string cmd = "wrk --latency -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                          header + " 'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1";
  WrkResult result;
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    ::pclose(p);
  }
  if (out.find("Non-2xx or 3xx responses") != std::string::npos) result.error = "respuestas de error: " + out;
  const auto at = out.find("Requests/sec:");
  if (at == std::string::npos) {
    result.error = "wrk no dio resultado: " + out;
  } else {
    result.requests_per_second = std::strtod(out.c_str() + at + 13, nullptr);
  }
  result.p50_ms = wrk_ms(out, "     50%");
  result.p99_ms = wrk_ms(out, "     99%");
  return result;
}

// One page measured under wrk, named for the report.
struct CasoWrk {
  const char* nombre;
  std::string path;
  WrkResult r;
};

// Prints every case with its share of the first one's rate (the page shell)
// and stores the rates as counters; with any wrk error the benchmark is
// skipped with it instead and false is returned.
template <class State>
bool informar_casos(State& state, const std::vector<CasoWrk>& casos, const char* objetivos) {
  std::string errores;
  for (const CasoWrk& c : casos) errores += c.r.error;
  if (!errores.empty()) {
    state.SkipWithError(errores.c_str());
    return false;
  }
  const double marco = casos.front().r.requests_per_second;
  for (const CasoWrk& c : casos) {
    std::printf("%-36s %8.0f req/s  p50 %7.2f ms  p99 %7.2f ms  %5.1f %% del marco\n", c.nombre,
                c.r.requests_per_second, c.r.p50_ms, c.r.p99_ms, marco > 0 ? 100 * c.r.requests_per_second / marco : 0);
  }
  std::printf("objetivos: %s\n", objetivos);
  state.counters["marco_req_s"] = marco;
  return true;
}

}  // namespace velbench
