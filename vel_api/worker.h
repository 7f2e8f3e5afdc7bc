#pragma once
// The desktop's synchronisation worker: every pass pushes the captured
// changes (the outbox), uploads the queued files, pulls one page of the
// workshop's ledger from the stored cursor and applies it, then downloads the
// files that pulled rows name and this desktop lacks. Order comes from the
// cloud's sequence numbers only; a re-sent change comes back idempotente.
//
// No pass holds a database write transaction across a request to the cloud:
// the outbox is read, the request made, and only then are the verdicts (or
// the pulled page and the cursor) written in a short transaction of their
// own.
//
// One pass runs at a time in the process (the pass lock), whether the
// scheduler's thread or a screen asks for it. The scheduler is a thread of
// its own: stopping it sets a stop flag that a pass checks between its
// steps, and waits a bounded time for the thread to end, so that nothing of
// a pass is left running while the process ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_api/transporte.h"
#include "vel_core/uuid.h"

namespace vel::api {

// Outbox entries sent per pass.
inline constexpr std::int64_t LIMITE_PUSH_DEFECTO = 300;
// Failed tries after which an outbox entry is quarantined (muerto).
inline constexpr std::int64_t MAX_INTENTOS_PUSH = 5;
// Consecutive passes a pulled change may fail before it is skipped.
inline constexpr std::int64_t MAX_INTENTOS_PULL = 5;
// Seconds between passes when no interval is given.
inline constexpr std::int64_t INTERVALO_DEFECTO_SEG = 20;
inline constexpr std::int64_t BACKOFF_INICIAL_SEG = 20;
inline constexpr std::int64_t BACKOFF_MAXIMO_SEG = 600;
// Name of the scheduled job (the scheduler thread's name).
inline constexpr std::string_view JOB_ID = "vel-sync-pasada";
// Delay of the first scheduled pass, so as not to compete with the start of
// the window and the web server.
inline constexpr std::chrono::milliseconds PRIMER_RETRASO{5000};
// A run that would start later than this is dropped.
inline constexpr std::chrono::seconds RETRASO_MAXIMO{30};
// How long parar_worker() waits for a running pass to reach its next step.
inline constexpr std::chrono::seconds ESPERA_PARADA{10};

// Summary of one pass.
struct ResultadoSync {
  std::int64_t enviados = 0;
  std::int64_t en_error = 0;
  std::int64_t aplicados_pull = 0;
  std::int64_t cursor_pull = 0;
  std::int64_t archivos_subidos = 0;
  std::int64_t archivos_bajados = 0;
  std::int64_t archivos_en_error = 0;
  // The raw verdicts of the push.
  nlohmann::json resultados_push = nlohmann::json::array();
};

struct ResultadoPush {
  std::int64_t enviados = 0;
  std::int64_t en_error = 0;
  nlohmann::json resultados = nlohmann::json::array();
};

struct ResultadoPull {
  std::int64_t aplicados = 0;
  std::int64_t cursor = 0;
};

// Pushes up to LIMITE_PUSH_DEFECTO of the workshop's pending and failed
// outbox entries, oldest first, and records each verdict. No entries: no
// request. A transport failure propagates and no entry is touched.
ResultadoPush empujar(Transporte& transporte, const core::Uuid& taller_id);

// Pulls one page from the stored cursor and applies it. A pulled change
// rejected with rechazado_error holds the cursor just before it for at most
// MAX_INTENTOS_PULL passes, then is skipped for good. The cursor never goes
// back. A transport failure propagates and nothing changes.
ResultadoPull tirar(Transporte& transporte, const core::Uuid& taller_id);

// Push, upload, pull, download, in that order. Push and pull failures end
// the pass by propagating; file failures are logged and never do.
ResultadoSync sincronizar_una_vez(Transporte& transporte, const core::Uuid& taller_id);

// The indicator's status of the workshop (it needs no workshop record):
// pendientes, muertos, conectado, servidor_configurado, ultima_sync_en,
// ultimo_intento_en (ISO instants or null), ultimo_error, token_requerido,
// pull_atascado_seq (or null), pull_intentos.
nlohmann::json estado_sync(const core::Uuid& taller_id);

// The workshop a pass works on: VEL_TALLER_ID, else the oldest live
// workshop record, else the first linked LocalSyncState; none otherwise.
std::optional<core::Uuid> taller_de_pasada();

// One worker pass for the desktop's workshop with the transport of
// SYNC_REMOTE_URL, backoff and status recording. Never throws; waits for a
// pass already running.
void ejecutar_una_pasada() noexcept;

// Starts the scheduler (idempotent): a pass every `intervalo_seg` seconds
// (else VEL_SYNC_INTERVALO_SEG, else 20), the first after `primer_retraso`.
// True when this call started it.
bool arrancar_worker(std::optional<std::int64_t> intervalo_seg = std::nullopt,
                     std::chrono::milliseconds primer_retraso = PRIMER_RETRASO);

// Stops the scheduler (idempotent, never throws) and resets the backoff. A
// running pass stops at its next step; with `esperar` it is waited for
// without limit, else at most ESPERA_PARADA. False when the thread was still
// running after that wait: it is then left to the process's end, which must
// not run static destructors (std::quick_exit).
bool parar_worker(bool esperar = false) noexcept;

bool worker_activo();

// Whether a stop was asked; a pass checks it between its steps.
bool parada_pedida() noexcept;

// How a pass makes its transport: (address, workshop id, token). Tests and
// the test deployment replace it; none restores TransporteHTTP.
using FabricaTransporte =
    std::function<std::unique_ptr<Transporte>(const std::string& url, const std::string& taller_id,
                                              const std::string& token)>;
void establecer_fabrica_transporte(FabricaTransporte fabrica);

}  // namespace vel::api
