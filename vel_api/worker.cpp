/*
 * Runs the desktop's synchronisation: a scheduler thread wakes at intervals and runs a pass, which
 * settles workshop, address and token, builds a transport and drives push, upload, pull and
 * download through it. The locks, stop flag, backoff counters and transport factory live in one
 * shared Estado; the pull cursor and the last and next attempt are stored in LocalSyncState. Push,
 * pull and transport failures rise to ejecutar_una_pasada(), which records each kind with or
 * without a wait. Starting and stopping share one lock, held while a stop waits, so nothing that a
 * pass runs may take it.
 */
#include "vel_api/worker.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vel_api/aplicar.h"
#include "vel_api/models.h"
#include "vel_api/transferencia.h"
#include "vel_core/db/db.h"
#include "vel_core/log.h"
#include "vel_core/orm/orm.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_domain/models/taller.h"

namespace vel::api {

namespace {

using core::Instant;
using core::Uuid;
using nlohmann::json;

std::shared_ptr<spdlog::logger> log_worker() { return core::log::get("vel.sync.worker"); }
std::shared_ptr<spdlog::logger> log_cliente() { return core::log::get("vel.sync.client"); }

// The worker's process-wide state. Leaked on purpose: a pass left running at
// the end of the process never meets a destroyed lock.
struct Estado {
  std::mutex arranque;  // start and stop
  std::mutex pasada;    // one pass at a time
  std::mutex backoff;
  // Failures in a row and the current wait in seconds. Both live in memory only, while the
  // next-attempt time worked out from them is stored in LocalSyncState and outlasts a restart.
  std::int64_t fallos = 0;
  std::int64_t intervalo_backoff = BACKOFF_INICIAL_SEG;

  // The stop sets parar under this lock although the flag is atomic: otherwise it could fall
  // between the thread's check and its sleep, and the notification would be missed until the next
  // deadline.
  std::mutex reloj;  // guards the scheduler's wait
  std::condition_variable despertar;
  std::atomic<bool> parar{false};
  std::unique_ptr<std::thread> hilo;
  // Becomes ready once the thread has done its last work. It gives the stop a wait with a time
  // limit, which std::thread::join() lacks.
  std::shared_future<void> terminado;

  std::mutex fabrica_mutex;
  FabricaTransporte fabrica;
};
Estado& estado() {
  static Estado* e = new Estado;
  return *e;
}

// States that a push still takes. muerto is left out, so a quarantined entry is counted by
// estado_sync() but no longer picked up by empujar().
std::vector<orm::Value> por_enviar() { return {std::string(EstadoOutbox::pendiente), std::string(EstadoOutbox::error)}; }

bool confirmado(std::string_view r) {
  return r == ResultadoCambio::aplicado || r == ResultadoCambio::idempotente || r == ResultadoCambio::conflicto_lww;
}
bool definitivo(std::string_view r) {
  return r == ResultadoCambio::rechazado_inmutable || r == ResultadoCambio::rechazado_no_sincronizable;
}

// A missing member, one of another type or a non-object gives an empty string, so a malformed
// verdict ends in the retry branch of empujar() instead of throwing.
std::string texto(const json& j, const char* miembro) {
  if (!j.is_object()) return "";
  const auto it = j.find(miembro);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<LocalSyncState> leer_estado(const Uuid& taller_id) {
  return LocalSyncState::todos().filter({{"taller_id", taller_id}}).first();
}

// Reads first and inserts only when there is no row. When another writer inserts in between,
// IntegrityError leads to a second read, and the final dereference relies on that row being there.
LocalSyncState obtener_o_crear_estado(const Uuid& taller_id) {
  if (auto e = leer_estado(taller_id)) return std::move(*e);
  try {
    core::db::Atomic punto(db_local());
    LocalSyncState nuevo;
    nuevo.taller_id = taller_id;
    nuevo.save();
    return nuevo;
  } catch (const core::db::IntegrityError&) {
    // Created at the same moment by a screen.
  }
  return *leer_estado(taller_id);
}

// Saves only the attempt columns, so it leaves the cursor and pull counters of tirar() alone. A
// null proximo clears an earlier wait. A failure here is logged and swallowed, so it cannot turn a
// finished pass into a failed one.
void registrar_intento(const Uuid& taller_id, bool ok, std::string_view error, std::optional<Instant> proximo) {
  try {
    LocalSyncState e = obtener_o_crear_estado(taller_id);
    e.ultimo_intento_en = Instant::now();
    e.ultimo_intento_ok = ok;
    e.ultimo_error = core::text::cut(error, 300);
    e.proximo_intento_en = proximo;
    e.save({.update_fields = {"ultimo_intento_en", "ultimo_intento_ok", "ultimo_error", "proximo_intento_en"}});
  } catch (const std::exception&) {
    log_worker()->debug("No se pudo registrar el estado de sync.");
  }
}

void reiniciar_backoff() {
  std::lock_guard lock(estado().backoff);
  estado().fallos = 0;
  estado().intervalo_backoff = BACKOFF_INICIAL_SEG;
}

// The first failure waits the initial 20 s and each later one doubles it up to the cap: 20, 40,
// 80, 160, 320, then 600 instead of 640. The stored time is what makes later passes skip
// themselves.
void paso_backoff(const Uuid& taller_id, std::string_view error) {
  std::int64_t fallos = 0;
  std::int64_t intervalo = 0;
  {
    std::lock_guard lock(estado().backoff);
    fallos = ++estado().fallos;
    if (fallos > 1) estado().intervalo_backoff = std::min(estado().intervalo_backoff * 2, BACKOFF_MAXIMO_SEG);
    intervalo = estado().intervalo_backoff;
  }
  const Instant proximo = Instant::now().plus_seconds(intervalo);
  const std::string iso = proximo.iso();
  const auto t = iso.find('T');
  log_worker()->warn("Sync falló (fallo {} consecutivo). Próximo intento en {} s ({}).", fallos, intervalo,
                        t == std::string::npos ? iso : iso.substr(t + 1, 8));
  registrar_intento(taller_id, false, error, proximo);
}

std::unique_ptr<Transporte> crear_transporte(const std::string& url, const std::string& taller_id,
                                             const std::string& token) {
  // The factory is copied under the lock and called outside it, so a slow factory, or one that
  // replaces itself, does not block on fabrica_mutex.
  FabricaTransporte fabrica;
  {
    std::lock_guard lock(estado().fabrica_mutex);
    fabrica = estado().fabrica;
  }
  if (fabrica) return fabrica(url, taller_id, token);
  return std::make_unique<TransporteHTTP>(url, taller_id, token);
}

std::optional<std::int64_t> entero(const json& j, const char* miembro) {
  if (!j.is_object()) return std::nullopt;
  const auto it = j.find(miembro);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// Reads the batch, sends it, then matches the verdicts to the entries by id, not by position. If
// the request throws, the code that counts tries is not reached, so being offline never brings an
// entry nearer to quarantine.
ResultadoPush empujar(Transporte& transporte, const Uuid& taller_id) {
  ResultadoPush r;
  auto entradas = OutboxEntry::todos()
                      .filter({{"taller_id", taller_id}, orm::Lookup("estado__in", por_enviar())})
                      .order_by({"creado_en", "id"})
                      .limit(LIMITE_PUSH_DEFECTO)
                      .all();
  if (entradas.empty()) return r;

  std::vector<CambioPush> cambios;
  cambios.reserve(entradas.size());
  for (const OutboxEntry& e : entradas)
    cambios.push_back({.client_change_id = e.id.get().str(), .entidad = e.entidad.get(), .op = e.op.get(),
                       .payload = e.payload.get()});
  // The request runs outside any transaction of the local database.
  r.resultados = transporte.push(cambios);

  // Points into r.resultados, which must stay unchanged while the map is in use. Ids are parsed
  // and rewritten in one form before matching, and of two verdicts for the same id the first is
  // kept.
  std::map<std::string, const json*> veredictos;
  if (r.resultados.is_array()) {
    for (const json& v : r.resultados) {
      const auto id = Uuid::parse_lenient(texto(v, "client_change_id"));
      if (id) veredictos.emplace(id->str(), &v);
    }
  }
  const Instant ahora = Instant::now();
  core::db::atomic(db_local(), [&] {
    for (OutboxEntry& e : entradas) {
      e.intentos = e.intentos.get() + 1;
      const auto it = veredictos.find(e.id.get().str());
      const std::string resultado = it != veredictos.end() ? texto(*it->second, "resultado") : std::string();
      if (it != veredictos.end() && confirmado(resultado)) {
        e.estado = std::string(EstadoOutbox::enviado);
        e.enviado_en = ahora;
        e.ultimo_error = std::string();
        ++r.enviados;
      } else if (it != veredictos.end() && definitivo(resultado)) {
        // A definitive refusal also closes the entry as enviado and counts as sent, so it leaves
        // the queue; ultimo_error is the only trace that the server discarded it.
        e.estado = std::string(EstadoOutbox::enviado);
        e.enviado_en = ahora;
        e.ultimo_error = "Descartado (rechazo definitivo del servidor): " + resultado;
        ++r.enviados;
      } else {
        const std::string motivo =
            it == veredictos.end()
                ? std::string("Sin veredicto del servidor para este cambio.")
                : "Rechazado por el servidor: " + resultado + " (" + texto(*it->second, "detalle") + ")";
        e.ultimo_error = motivo;
        // The try was already counted above, so with a limit of 5 an entry that arrives here with
        // 4 earlier tries becomes muerto now. Below the limit it goes to error, which por_enviar()
        // takes again on the next pass.
        if (e.intentos.get() >= MAX_INTENTOS_PUSH) {
          e.estado = std::string(EstadoOutbox::muerto);
          log_cliente()->error("Outbox {} ({}) en CUARENTENA tras {} intentos: {}", e.id.get().str(), e.entidad.get(),
                               e.intentos.get(), core::log::one_line(motivo));
        } else {
          e.estado = std::string(EstadoOutbox::error);
        }
        ++r.en_error;
      }
      e.save({.update_fields = {"estado", "enviado_en", "ultimo_error", "intentos"}});
    }
  });
  return r;
}

// The cursor moves in the same transaction that applies the page, so a failure while applying
// leaves both as they were and the page is asked for again.
ResultadoPull tirar(Transporte& transporte, const Uuid& taller_id) {
  LocalSyncState st = obtener_o_crear_estado(taller_id);
  const std::int64_t desde = st.ultimo_pull_seq.get();
  // The request runs outside any transaction of the local database.
  RespuestaPull pagina = transporte.pull(desde);

  ResultadoPull r;
  core::db::atomic(db_local(), [&] {
    // Starts as the cursor of the whole page and is lowered when a change fails. With a stored
    // cursor of 100 and a page up to 105, a failure at 103 gives 102, so the next pull begins
    // again at 103; after the fifth failure it gives 103 and the change is passed over.
    std::int64_t objetivo = pagina.cursor;
    bool detenido = false;
    if (!pagina.cambios.empty()) {
      const std::vector<std::string> veredictos = aplicar_pull_local(pagina.cambios, taller_id);
      for (std::size_t i = 0; i < veredictos.size() && i < pagina.cambios.size(); ++i) {
        const std::string& v = veredictos[i];
        if (v == ResultadoCambio::rechazado_error) {
          // A failing change without a usable change_seq is taken to be the first one after the
          // cursor.
          const std::int64_t seq = entero(pagina.cambios[i], "change_seq").value_or(desde + 1);
          // Tries are counted for one sequence number at a time; a failure at another number
          // starts again from 1.
          if (st.pull_seq_problematico.get() == seq) {
            st.pull_intentos = st.pull_intentos.get() + 1;
          } else {
            st.pull_seq_problematico = seq;
            st.pull_intentos = 1;
          }
          if (st.pull_intentos.get() >= MAX_INTENTOS_PULL) {
            log_worker()->error("Pull: change_seq {} venenoso tras {} intentos → SALTADO (cuarentena).", seq,
                                st.pull_intentos.get());
            objetivo = seq;
            st.pull_seq_problematico = std::nullopt;
            st.pull_intentos = 0;
          } else {
            log_worker()->warn("Pull: change_seq {} rechazado (intento {}/{}); el cursor espera en {}.", seq,
                                  st.pull_intentos.get(), MAX_INTENTOS_PULL, seq - 1);
            objetivo = seq - 1;
          }
          detenido = true;
          break;
        }
        if (v == ResultadoCambio::aplicado) ++r.aplicados;
      }
    }
    // The page went through without a rejection, so the change that was holding the cursor no
    // longer does and its count is dropped.
    if (!detenido && st.pull_seq_problematico.get()) {
      st.pull_seq_problematico = std::nullopt;
      st.pull_intentos = 0;
    }
    if (objetivo > st.ultimo_pull_seq.get()) st.ultimo_pull_seq = objetivo;
    st.ultimo_sync_en = Instant::now();
    st.save({.update_fields = {"ultimo_pull_seq", "ultimo_sync_en", "pull_seq_problematico", "pull_intentos"}});
  });
  r.cursor = st.ultimo_pull_seq.get();
  return r;
}

// The stop flag is read between steps, and a stop returns the partial totals as a normal result;
// the caller has to check parada_pedida() itself before calling the pass a success.
ResultadoSync sincronizar_una_vez(Transporte& transporte, const Uuid& taller_id) {
  ResultadoSync r;
  ResultadoPush push = empujar(transporte, taller_id);
  r.enviados = push.enviados;
  r.en_error = push.en_error;
  r.resultados_push = std::move(push.resultados);
  if (parada_pedida()) return r;
  // Rows go up before their bytes: the cloud only signs a key a row holds.
  try {
    const ResultadoFicheros f = subir_archivos(transporte, taller_id);
    r.archivos_subidos = f.hechos;
    r.archivos_en_error += f.fallidos;
  } catch (const std::exception& e) {
    core::log::warning_exc(log_worker(), "Subida de ficheros falló en bloque (se reintentará).", e);
  }
  if (parada_pedida()) return r;
  const ResultadoPull pull = tirar(transporte, taller_id);
  r.aplicados_pull = pull.aplicados;
  r.cursor_pull = pull.cursor;
  if (parada_pedida()) return r;
  try {
    const ResultadoFicheros f = descargar_archivos(transporte, taller_id);
    r.archivos_bajados = f.hechos;
    r.archivos_en_error += f.fallidos;
  } catch (const std::exception& e) {
    core::log::warning_exc(log_worker(), "Descarga de ficheros falló en bloque (se reintentará).", e);
  }
  return r;
}

// Built from local data alone, with no request to the cloud. conectado therefore means that a
// server is set and the last recorded attempt succeeded, and token_requerido rests on ultimo_error
// being exactly MENSAJE_TOKEN_REQUERIDO, so that text has to survive the cut to 300 in
// registrar_intento().
json estado_sync(const Uuid& taller_id) {
  const bool servidor = !core::text::strip(core::sync_remote_url()).empty();
  const std::int64_t pendientes =
      OutboxEntry::todos().filter({{"taller_id", taller_id}, orm::Lookup("estado__in", por_enviar())}).count();
  const std::int64_t muertos =
      OutboxEntry::todos().filter({{"taller_id", taller_id}, {"estado", std::string(EstadoOutbox::muerto)}}).count();
  const std::optional<LocalSyncState> st = leer_estado(taller_id);
  const bool conectado = servidor && st && st->ultimo_intento_ok.get();
  const auto instante = [](const std::optional<Instant>& i) { return i ? json(i->iso()) : json(nullptr); };
  const std::string error = st ? st->ultimo_error.get() : std::string();
  return {{"pendientes", pendientes},
          {"muertos", muertos},
          {"conectado", conectado},
          {"servidor_configurado", servidor},
          {"ultima_sync_en", st ? instante(st->ultimo_sync_en.get()) : json(nullptr)},
          {"ultimo_intento_en", st ? instante(st->ultimo_intento_en.get()) : json(nullptr)},
          {"ultimo_error", error},
          {"token_requerido", !conectado && error == MENSAJE_TOKEN_REQUERIDO},
          {"pull_atascado_seq", st && st->pull_seq_problematico.get() ? json(*st->pull_seq_problematico.get())
                                                                     : json(nullptr)},
          {"pull_intentos", st ? st->pull_intentos.get() : 0}};
}

// A VEL_TALLER_ID that does not parse is passed over as if it were empty. The LocalSyncState
// fallback serves a desktop that is linked but has not yet pulled its workshop record; when the
// workshop query itself throws, the fallback is not tried.
std::optional<Uuid> taller_de_pasada() {
  const std::string fijo = core::text::strip(core::settings().str("VEL_TALLER_ID"));
  if (!fijo.empty()) {
    if (auto id = Uuid::parse_lenient(fijo)) return id;
  }
  try {
    const auto talleres =
        domain::Taller::todos().filter({{"borrado_en__isnull", true}}).order_by({"creado_en", "id"}).all();
    if (!talleres.empty()) {
      if (talleres.size() > 1)
        log_worker()->warn("Hay {} Taller en la BD local (se esperaba 1); se sincroniza el más antiguo.",
                              talleres.size());
      return talleres.front().id.get();
    }
  } catch (const std::exception&) {
    log_worker()->debug("No se pudo resolver el taller local todavía.");
    return std::nullopt;
  }
  try {
    if (const auto st = LocalSyncState::todos().order_by({"taller_id"}).first()) {
      log_worker()->info("Sin Taller local todavía; sincronizando con el taller_id vinculado ({}).",
                         st->taller_id.get().str());
      return st->taller_id.get();
    }
  } catch (const std::exception&) {
    log_worker()->debug("No se pudo consultar LocalSyncState todavía.");
  }
  return std::nullopt;
}

void ejecutar_una_pasada() noexcept {
  try {
    std::lock_guard pase(estado().pasada);
    // Checked again after the lock, because a stop may have been asked while this call waited for
    // another pass.
    if (parada_pedida()) return;
    const std::optional<Uuid> taller = taller_de_pasada();
    if (!taller) {
      log_worker()->debug("Sync omitida: aún no hay taller local.");
      return;
    }
    const std::string url = core::text::strip(core::sync_remote_url());
    if (url.empty()) {
      log_worker()->debug("Sync omitida: SYNC_REMOTE_URL no configurada.");
      return;
    }
    std::string token;
    try {
      if (const auto st = leer_estado(*taller)) {
        // The wait applies to every caller, so a pass asked for by a screen is skipped too until
        // the stored time has gone by.
        if (st->proximo_intento_en.get() && *st->proximo_intento_en.get() > Instant::now()) {
          log_worker()->debug("Sync omitida: en periodo de backoff.");
          return;
        }
        token = st->sync_token();
      }
    } catch (const std::exception&) {
      // Unreadable: no backoff, no token.
    }

    try {
      const std::unique_ptr<Transporte> transporte = crear_transporte(url, taller->str(), token);
      const ResultadoSync r = sincronizar_una_vez(*transporte, *taller);
      if (parada_pedida()) {
        // Cut short by the stop: the next start repeats what is left.
        log_worker()->debug("Pasada interrumpida por la parada del worker.");
        return;
      }
      reiniciar_backoff();
      registrar_intento(*taller, true, "", std::nullopt);
      log_worker()->info("Sync OK: enviados={} en_error={} aplicados_pull={} cursor={}", r.enviados, r.en_error,
                         r.aplicados_pull, r.cursor_pull);
    } catch (const ErrorTokenRequerido&) {
      // No wait is stored for a missing token, so the next pass tries again at once with whatever
      // token has been saved meanwhile.
      registrar_intento(*taller, false, MENSAJE_TOKEN_REQUERIDO, std::nullopt);
      log_worker()->warn("Sync rechazado: el servidor requiere un token de dispositivo (M2).");
    } catch (const ErrorURLInsegura& e) {
      // Waiting cures nothing: the address has to be corrected.
      registrar_intento(*taller, false, e.what(), std::nullopt);
      log_worker()->warn("Sync rechazado: {}", e.what());
    } catch (const ErrorTransporte& e) {
      core::log::warning_exc(log_worker(), "Sync falló (ErrorTransporte, backoff activo).", e);
      paso_backoff(*taller, e.what());
    } catch (const std::exception& e) {
      // Errors other than transport ones leave the backoff counters as they are and set no wait;
      // the next scheduled pass tries again.
      registrar_intento(*taller, false, e.what(), std::nullopt);
      core::log::warning_exc(log_worker(), "Sync falló (error inesperado, se reintentará).", e);
    }
  } catch (...) {
    // Nothing escapes a pass.
  }
}

bool parada_pedida() noexcept { return estado().parar.load(); }

bool arrancar_worker(std::optional<std::int64_t> intervalo_seg, std::chrono::milliseconds primer_retraso) {
  Estado& e = estado();
  std::lock_guard lock(e.arranque);
  if (e.hilo) {
    log_worker()->debug("Worker de sync ya en marcha; no se arranca otro.");
    return false;
  }
  std::int64_t intervalo = intervalo_seg.value_or(core::settings().integer("VEL_SYNC_INTERVALO_SEG", 0));
  if (intervalo <= 0) intervalo = INTERVALO_DEFECTO_SEG;
  // Cleared before the thread exists, or the new thread could see the flag of an earlier stop and
  // end at once.
  e.parar = false;
  auto promesa = std::make_shared<std::promise<void>>();
  e.terminado = promesa->get_future().share();
  e.hilo = std::make_unique<std::thread>([intervalo, primer_retraso, promesa] {
    using reloj = std::chrono::steady_clock;
    Estado& s = estado();
    auto siguiente = reloj::now() + primer_retraso;
    while (true) {
      {
        std::unique_lock espera(s.reloj);
        // Wakes at the deadline or on a stop; the predicate makes a spurious wake-up go back to
        // waiting. The lock is released before the pass runs, so a stop can set the flag during a
        // pass.
        s.despertar.wait_until(espera, siguiente, [&] { return s.parar.load(); });
        if (s.parar) break;
      }
      ejecutar_una_pasada();
      // Missed runs merge into one; one that would start too late is dropped.
      siguiente += std::chrono::seconds(intervalo);
      while (siguiente + RETRASO_MAXIMO < reloj::now()) siguiente += std::chrono::seconds(intervalo);
    }
    try {
      core::db::close_connection(db_local());
    } catch (...) {
    }
    // Fulfilled after the connection is closed, so a stop that sees the future ready knows the
    // thread has nothing left to do but return.
    promesa->set_value();
  });
  log_worker()->info("Worker de sync arrancado (cada {} s).", intervalo);
  return true;
}

// Holds arranque throughout, so a start or a worker_activo() call made meanwhile waits until the
// stop is over.
bool parar_worker(bool esperar) noexcept {
  Estado& e = estado();
  bool parado = true;
  try {
    std::lock_guard lock(e.arranque);
    if (!e.hilo) return true;
    {
      std::lock_guard espera(e.reloj);
      e.parar = true;
    }
    e.despertar.notify_all();
    try {
      if (esperar || e.terminado.wait_for(ESPERA_PARADA) == std::future_status::ready) {
        e.hilo->join();
        // Reset once the thread has ended, since ejecutar_una_pasada() refuses to work while the
        // flag is set and screens may still ask for a pass. For a detached thread it stays set, so
        // that its pass ends at the next check.
        e.parar = false;
      } else {
        parado = false;
        e.hilo->detach();
      }
    } catch (const std::exception&) {
      log_worker()->debug("Fallo al parar el worker de sync (se ignora).");
    }
    e.hilo.reset();
    reiniciar_backoff();
    log_worker()->info("Worker de sync detenido.");
  } catch (...) {
  }
  return parado;
}

bool worker_activo() {
  Estado& e = estado();
  std::lock_guard lock(e.arranque);
  return e.hilo != nullptr && !e.parar;
}

void establecer_fabrica_transporte(FabricaTransporte fabrica) {
  std::lock_guard lock(estado().fabrica_mutex);
  estado().fabrica = std::move(fabrica);
}

}  // namespace vel::api
