/*
 * Posts short notices to a Telegram chat, either right away on the caller's thread or after a
 * database commit on a detached one. Both routes first copy the address, token and chat from the
 * settings into a Destino, and both end in the same send function, which turns a failed request
 * into a log line and a false result. The deferred route carries that copy and the text through
 * the commit callback into the thread, so a settings change between scheduling and sending has no
 * effect on it.
 */
#include "vel_domain/services/telegram_negocio.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "vel_core/db/db.h"
#include "vel_core/httpclient/client.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"

namespace vel::domain::services {

namespace {

namespace hc = core::httpclient;

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_domain.services.telegram_negocio"); }

std::string token() { return core::settings().str("VEL_TELEGRAM_TOKEN"); }
std::string chat_id() { return core::settings().str("VEL_TELEGRAM_CHAT_ID"); }

std::string sin_secreto(std::string texto, const std::string& secreto) {
  if (secreto.empty()) return texto;
  // An empty secret has to return before this loop: find("") matches at position 0, so the search
  // would never run out.
  for (std::size_t at; (at = texto.find(secreto)) != std::string::npos;) texto.replace(at, secreto.size(), "***");
  return texto;
}

// Where and as whom one notice goes, read from the settings when it is
// scheduled, so the sending thread reads nothing shared.
struct Destino {
  std::string base;
  std::string token;
  std::string chat;
};

Destino destino() { return {core::settings().str("VEL_TELEGRAM_API_URL", kUrlTelegramPorDefecto), token(), chat_id()}; }

bool enviar(const Destino& d, const std::string& texto) {
  // The immediate route arrives here without the on/off check, so a missing token or chat simply
  // gives false, with nothing logged.
  if (d.token.empty() || d.chat.empty()) return false;
  try {
    hc::Client cliente({.timeouts = hc::Timeouts::all(std::chrono::seconds(kTimeoutTelegramSeg))});
    const hc::Response r =
        cliente.post_json(d.base + "/bot" + d.token + "/sendMessage", {{"chat_id", d.chat}, {"text", texto}});
    if (r.ok()) return true;
    logger()->error("telegram_negocio: error al enviar mensaje: respuesta HTTP {}", r.status);
  } catch (const hc::Error& e) {
    // The description never holds the address; the token is masked all the same.
    logger()->error("telegram_negocio: error al enviar mensaje: {}", sin_secreto(e.description(), d.token));
  } catch (const std::exception& e) {
    logger()->error("telegram_negocio: error al enviar mensaje: {}", sin_secreto(e.what(), d.token));
  }
  return false;
}

void lanzar_envio(Destino d, std::string texto) {
  try {
    // The closure owns both values, because the detached thread goes on after this function and
    // its parameters are gone. A thread that cannot start throws, and the catch keeps that out of
    // the commit callback.
    std::thread([d = std::move(d), texto = std::move(texto)] {
      // Linux keeps 15 characters of a thread name.
      pthread_setname_np(pthread_self(), "telegram-negoci");
      enviar(d, texto);
    }).detach();
  } catch (const std::exception& e) {
    core::log::error_exc(logger(), "telegram_negocio: error al enviar mensaje: no se pudo iniciar el envío", e);
  }
}

}  // namespace

bool notificaciones_activas() { return !token().empty() && !chat_id().empty(); }

void notificar_tras_commit(std::string texto, std::string_view alias) {
  if (!notificaciones_activas()) return;
  core::db::on_commit(
      [d = destino(), texto = std::move(texto)]() mutable { lanzar_envio(std::move(d), std::move(texto)); }, alias);
}

bool enviar_telegram(const std::string& texto) { return enviar(destino(), texto); }

}  // namespace vel::domain::services
