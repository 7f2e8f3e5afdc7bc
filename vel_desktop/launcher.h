#pragma once
// The desktop program's entry point and its fixed start-up and shut-down
// order:
//   1. mode: headless when "--no-window" is one of the arguments (any other
//      argument is ignored)
//   2. update step (updater::check_and_apply; nothing when headless)
//   3. setup_framework   4. ensure_db (a failure ends the program here)
//   5. start-up copy     6. free port   7. server   8. local address
//   9. sync worker
//  10. serving: headless, the line "[vel-desktop] sirviendo en URL (Ctrl+C
//      para salir)" and sleep until SIGINT, SIGTERM or SIGHUP; else the
//      "Velmora" window until it is closed (or one of those signals)
//  11. shut-down, however serving ended: stop the sync worker, then the copy
//      on close
// An error while serving propagates after the shut-down steps.
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

namespace vel::desktop::launcher {

// The steps as main() calls them; tests replace them.
struct Pasos {
  std::function<void(bool no_window)> check_and_apply;
  std::function<void()> setup_framework;
  std::function<void()> ensure_db;
  std::function<void()> backup_sqlite;
  std::function<int()> free_port;
  std::function<void(int port)> start_server;
  std::function<void()> start_sync_worker;
  std::function<void(const std::string& url)> servir_sin_ventana;
  std::function<void(const std::string& url)> servir_con_ventana;
  std::function<void()> stop_sync_worker;
  std::function<void()> backup_al_cerrar;
};

// SIGINT, SIGTERM and SIGHUP: blocked in every thread and taken by the
// serving phase.
sigset_t senales_de_parada();

// The program's steps; the serving steps wait on `senales`.
Pasos pasos_del_programa(const sigset_t& senales);

// Runs the steps in order; 0 on every normal end. Errors propagate (after
// the shut-down steps when they happen while serving).
int main(const std::vector<std::string>& argv, const Pasos& pasos);
// With the program's steps (signals blocked first).
int main(const std::vector<std::string>& argv);

}  // namespace vel::desktop::launcher
