/*
 * Serves the sync indicator of the desktop: each route answers the same HTML fragment, filled from
 * the status that vel_api reports for a workshop. A plain read takes the status on the request's
 * own thread, while a requested pass or a token save runs on a separate thread and reads the
 * status there, after the work. Saving a token first asks the cloud which workshop it belongs to,
 * then stores it in LocalSyncState and runs a pass. Everything depends on VEL_OUTBOX_ACTIVO: when
 * it is off, the handlers fall back to a fragment with a null status.
 */
#include "vel_ui/views/sync.h"

#include <exception>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "vel_api/aplicar.h"
#include "vel_api/models.h"
#include "vel_api/transporte.h"
#include "vel_api/worker.h"
#include "vel_core/datetime.h"
#include "vel_core/db/db.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_ui/permisos.h"

namespace vel::ui {

namespace http = core::http;
using core::Uuid;
using nlohmann::json;

namespace {

bool escritorio() { return core::settings().flag("VEL_OUTBOX_ACTIVO"); }

std::optional<Uuid> taller_de(const http::Request& request) {
  const std::optional<domain::Taller> taller = _taller(request);
  return taller ? std::optional<Uuid>(taller->id.get()) : std::nullopt;
}

// Steps 2 to 4 of the status: the request's workshop, else the first
// linked state.
json estado_de(const std::optional<Uuid>& taller) {
  if (taller) return api::estado_sync(*taller);
  // Ordering by taller_id keeps the choice stable between requests when several states are linked.
  for (const api::LocalSyncState& st : api::LocalSyncState::todos().order_by({"taller_id"}).all()) {
    if (st.vinculado()) return api::estado_sync(st.taller_id.get());
  }
  return nullptr;
}

// A missing, non-text or unparseable time all read "nunca", so a damaged timestamp never breaks
// the fragment.
std::string cuando(const json& iso) {
  if (!iso.is_string()) return "nunca";
  const auto i = core::Instant::parse_iso(iso.get<std::string>());
  return i ? core::format_madrid(*i, "%d/%m/%Y %H:%M") : "nunca";
}

// What the fragment shows of a status: the status keys as they are, plus
// the summary line and its texts.
json para_mostrar(json sync) {
  if (!sync.is_object()) return nullptr;
  const std::int64_t pendientes = sync.value("pendientes", 0);
  const std::int64_t muertos = sync.value("muertos", 0);
  std::string resumen;
  std::string clase;
  // The order of the tests is the priority of the messages: a missing server hides a missing
  // token, which hides a lost connection. Pending changes are named only when connected, so 3
  // pending with no connection shows "Sin conexión", not "3 por enviar".
  if (!sync.value("servidor_configurado", false)) {
    resumen = "Sin servidor";
    clase = "sync-apagado";
  } else if (sync.value("token_requerido", false)) {
    resumen = "Falta el token";
    clase = "sync-error";
  } else if (!sync.value("conectado", false)) {
    resumen = "Sin conexión";
    clase = "sync-error";
  } else if (pendientes > 0) {
    resumen = std::to_string(pendientes) + " por enviar";
    clase = "sync-pendiente";
  } else {
    resumen = "Sincronizado";
    clase = "sync-ok";
  }
  sync["resumen"] = resumen;
  sync["clase"] = clase;
  sync["hay_muertos"] = muertos > 0;
  // Indexing a missing key adds it as null, which cuando turns into "nunca".
  sync["ultima_sync_texto"] = cuando(sync["ultima_sync_en"]);
  sync["ultimo_intento_texto"] = cuando(sync["ultimo_intento_en"]);
  sync["hay_error"] = !sync.value("ultimo_error", std::string()).empty();
  sync["atascado"] = sync["pull_atascado_seq"].is_number();
  return sync;
}

// Runs `fn` on a thread of its own and waits for it: outside the request's
// transaction and with connections of its own, which it closes.
template <class F>
auto fuera_de_la_peticion(F&& fn) {
  // The task captures by reference, which holds because the join below keeps this frame alive
  // until the thread ends.
  std::packaged_task<decltype(fn())()> tarea([&]() {
    // Declared before fn runs, so the connection is closed after the result is built and also when
    // fn throws. Closing errors are swallowed because an exception leaving a destructor would end
    // the process.
    struct Cerrar {
      ~Cerrar() {
        try {
          core::db::close_connection(api::db_local());
        } catch (...) {
        }
      }
    } cerrar;
    return fn();
  });
  auto resultado = tarea.get_future();
  std::thread(std::move(tarea)).join();
  // Rethrows here whatever fn threw on the other thread.
  return resultado.get();
}

http::Response fragmento(const Engine& engine, http::Request& request, json sync,
                         std::optional<std::string_view> mensaje = std::nullopt) {
  json contexto{{"sync", para_mostrar(std::move(sync))},
                {"mensaje_token", mensaje ? json(std::string(*mensaje)) : json(nullptr)},
                {"escritorio", escritorio()}};
  return render_fragmento(engine, request, PLANTILLA_SYNC_ESTADO, std::move(contexto));
}

// Linking: ask the cloud whose token it is, store it on the state of the
// local workshop (or of the cloud's one, on a desktop without workshop) and
// run a first pass. The message of the outcome.
std::string_view vincular(const std::string& token, const std::optional<Uuid>& local) {
  std::string cloud;
  try {
    cloud = api::vincular_token(core::sync_remote_url(), token);
  } catch (const api::ErrorSinURL&) {
    return MSG_TOKEN_SIN_URL;
  } catch (const api::ErrorURLInsegura&) {
    return api::MENSAJE_URL_INSEGURA;
  } catch (const api::ErrorTokenRequerido&) {
    return MSG_TOKEN_INVALIDO;
  } catch (const api::ErrorTransporte&) {
    return MSG_TOKEN_SIN_CONEXION;
  }
  // The cloud's answer is text, so it must parse as an id before it is compared or stored.
  const std::optional<Uuid> id = Uuid::parse_lenient(core::text::strip(cloud));
  if (!id) return MSG_TOKEN_ERROR;
  // Checked before anything is written, so a token of another workshop leaves the stored one
  // untouched.
  if (local && *local != *id) return MSG_TOKEN_OTRO_TALLER;
  const Uuid destino = local.value_or(*id);
  core::db::atomic(api::db_local(), [&] {
    // The row lock makes a concurrent change of the same state wait until this token is committed.
    auto st = api::LocalSyncState::todos().filter({{"taller_id", destino}}).select_for_update().first();
    if (st) {
      st->set_sync_token(token);
      // Only the token column is written, leaving the other columns of the state as they are in
      // the database.
      st->save({.update_fields = {"sync_token"}});
    } else {
      api::LocalSyncState nuevo;
      nuevo.taller_id = destino;
      nuevo.set_sync_token(token);
      nuevo.save();
    }
  });
  // Runs after the transaction above has ended, so the new token is already committed when the
  // pass starts.
  api::ejecutar_una_pasada();
  return local ? MSG_TOKEN_GUARDADO : MSG_TOKEN_PRIMERA;
}

}  // namespace

json _estado_sync_ctx(const http::Request& request) {
  if (!escritorio()) return nullptr;
  return estado_de(taller_de(request));
}

http::Response sync_estado(const Engine& engine, http::Request& request) {
  return fragmento(engine, request, _estado_sync_ctx(request));
}

http::Response sync_ahora(const Engine& engine, http::Request& request) {
  if (request.method != "POST" || !escritorio()) return sync_estado(engine, request);
  // Resolved before the thread starts, so the worker needs only the id and not the request.
  const std::optional<Uuid> taller = taller_de(request);
  json sync = fuera_de_la_peticion([&] {
    api::ejecutar_una_pasada();
    return estado_de(taller);
  });
  return fragmento(engine, request, std::move(sync));
}

http::Response sync_token_guardar(const Engine& engine, http::Request& request) {
  if (request.method != "POST" || !escritorio()) return sync_estado(engine, request);
  const std::string token = core::text::strip(request.form.get("token", ""));
  if (token.empty()) return fragmento(engine, request, _estado_sync_ctx(request), MSG_TOKEN_VACIO);
  const std::optional<Uuid> local = taller_de(request);
  auto [mensaje, sync] = fuera_de_la_peticion([&] {
    std::string_view m;
    try {
      m = vincular(token, local);
    } catch (const std::exception& e) {
      // A failure becomes a message instead of an error page, and the status below is still read
      // and shown.
      core::log::warning_exc(core::log::get("vel.sync.worker"), "No se pudo guardar el token de dispositivo.", e);
      m = MSG_TOKEN_ERROR;
    }
    // On a desktop without workshop `local` is empty, so estado_de falls back to the first linked
    // state.
    return std::pair<std::string_view, json>(m, estado_de(local));
  });
  return fragmento(engine, request, std::move(sync), mensaje);
}

// GET is accepted on the two actions as well, because their handlers answer it with the plain
// status.
void rutas_sync(Pantallas& p) {
  p.add("sync-estado/", "sync_estado", TODO_STAFF, {"GET", "POST"}, sync_estado);
  p.add("sync-ahora/", "sync_ahora", TODO_STAFF, {"GET", "POST"}, sync_ahora);
  p.add("sync-token/", "sync_token_guardar", TODO_STAFF, {"GET", "POST"}, sync_token_guardar);
}

}  // namespace vel::ui
