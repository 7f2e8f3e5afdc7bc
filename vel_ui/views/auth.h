#pragma once
// Staff sign-in and sign-out, with a throttle on failed attempts.
//
// Throttle: a counter in the default cache under "login_intentos:" + client
// address (the request's remote_addr: the socket's peer, or behind the
// cloud's trusted proxies the address they forwarded; "?" when unknown) +
// ":" + the identifier (E.164 when it reads as a phone, else trimmed as
// typed). Each attempt is counted atomically before its credentials are
// examined: the first creates the counter for VENTANA_THROTTLE_SEG seconds,
// later ones add to it without moving its expiry, and an attempt that finds
// MAX_INTENTOS already counted is refused without examining the credentials
// (and takes its own count back), so at most MAX_INTENTOS passwords per key
// and window are ever verified, however many arrive at once. A successful
// sign-in deletes the counter. The customer portal counts under a prefix of
// its own.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vel_core/http/handler.h"
#include "vel_core/templates/engine.h"

namespace vel::ui {

inline constexpr std::int64_t MAX_INTENTOS = 5;
inline constexpr std::int64_t VENTANA_THROTTLE_SEG = 900;
inline constexpr std::string_view ERROR_CREDENCIALES = "Teléfono o contraseña incorrectos";
inline constexpr std::string_view ERROR_THROTTLE = "Demasiados intentos, espera unos minutos";
inline constexpr std::string_view PREFIJO_THROTTLE = "login_intentos:";

// The throttle key of a sign-in attempt with `identificador` (trimmed),
// under `prefijo` (the portal counts under its own).
std::string clave_throttle(const core::http::Request& request, std::string_view identificador,
                           std::string_view prefijo = PREFIJO_THROTTLE);
// Counts one attempt under `clave` as the sign-in does (add with the
// window's lifetime, then an atomic increment; a fresh window when the key
// expired in between) and returns the count.
std::int64_t contar_intento(const std::string& clave, std::int64_t ventana_seg = VENTANA_THROTTLE_SEG);
// Takes back one count of `clave` (a refused attempt does not count).
void descontar_intento(const std::string& clave);

// Whether `url` may be followed after sign-in: a path, or an absolute
// address on the request's own host (as the client named it) with scheme
// http or https — https only when the request itself is secure. Other hosts
// and schemes, scheme-relative addresses to another host, control
// characters and malformed addresses are refused.
bool destino_seguro(std::string_view url, const core::http::Request& request);

// The sign-in page (any method) and its submission (POST): fields telefono
// (phone or staff alias), password and next; page "vel_ui/taller/entrar.html"
// with the keys next and, after a submission, telefono and error.
core::http::Response entrar(const core::templates::Engine& engine, core::http::Request& request);

// Sign-out, POST only (405 otherwise): ends the session and goes to the
// sign-in page.
core::http::Response salir(core::http::Request& request);

}  // namespace vel::ui
