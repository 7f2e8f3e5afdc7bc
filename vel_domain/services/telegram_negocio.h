#pragma once
// Short notices to the workshop owner's Telegram chat, sent after the
// transaction that caused them commits, on a short-lived thread of their
// own; fire-and-forget: nothing is queued or retried and nothing raises.
//
// Settings: VEL_TELEGRAM_TOKEN (the bot token, a secret: carried only in the
// request address and never logged), VEL_TELEGRAM_CHAT_ID; notices are on
// only when both are non-empty. VEL_TELEGRAM_API_URL: the Bot API's base
// address.
#include <string>
#include <string_view>

namespace vel::domain::services {

// Seconds one send may take per phase (connecting, sending, reading).
inline constexpr int kTimeoutTelegramSeg = 5;
inline constexpr std::string_view kUrlTelegramPorDefecto = "https://api.telegram.org";

// Both settings are non-empty.
bool notificaciones_activas();

// Schedules one notice for when the current transaction of `alias` commits
// (at once outside a transaction; dropped when its savepoint or transaction
// rolls back). Does nothing when notices are off.
void notificar_tras_commit(std::string texto, std::string_view alias = "default");

// Sends one notice now; true when the Bot API answered 2xx. Failures are
// logged (without the address, so without the token) and give false.
bool enviar_telegram(const std::string& texto);

}  // namespace vel::domain::services
