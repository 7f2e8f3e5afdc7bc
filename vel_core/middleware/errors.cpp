/*
 * Converts exceptions into responses at two depths of the pipeline. The view guard runs the
 * handler inside nested transactions, repeating it once after a serialization failure; the error
 * guard only catches. Both hand what they catch to response_for_current_exception, which picks the
 * status, logs where needed and asks error_response for a page, with built-in HTML as the
 * fallback.
 */
#include "vel_core/middleware/errors.h"

#include <exception>
#include <memory>

#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/text.h"

namespace vel::core::middleware {

namespace {

using text::escape_html;

http::Response builtin_page(int status, std::string_view message) {
  std::string title;
  std::string text;
  switch (status) {
    case 403:
      title = "Acceso denegado (403)";
      text = "No tienes permiso para ver esta página.";
      break;
    case 404:
      title = "Página no encontrada (404)";
      text = "No se ha encontrado la página.";
      break;
    // Any other status gets the 500 wording, yet the response keeps the status passed in.
    default:
      title = "Error del servidor (500)";
      text = "Se ha producido un error inesperado. Inténtalo de nuevo más tarde.";
      break;
  }
  std::string body = "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>" + title +
                     "</title></head><body><h1>" + title + "</h1><p>" + text + "</p>";
  // Exception texts may repeat request data, so they are escaped before entering the HTML.
  if (!message.empty()) body += "<p>" + escape_html(message) + "</p>";
  body += "</body></html>\n";
  return http::Response::html(std::move(body), status);
}

std::shared_ptr<spdlog::logger> request_log() { return log::get("vel.request"); }

std::string where(const http::Request& request) { return request.method + " " + request.raw_path; }

// The view inside a transaction on each alias, outermost first.
http::Response run_atomic(const std::vector<std::string>& aliases, std::size_t i, http::Request& request,
                          const http::Handler& next, db::TxMode mode) {
  if (i == aliases.size()) return next(request);
  // tx lives until the inner call returns or throws. With aliases a and b the order is: open a,
  // open b, view, close b, close a. Each alias has its own transaction.
  db::Atomic tx(aliases[i], mode);
  return run_atomic(aliases, i + 1, request, next, mode);
}

}  // namespace

http::Response error_response(http::Request& request, int status, std::string_view message,
                              const ErrorPageRenderer& renderer) {
  if (renderer) {
    try {
      if (auto page = renderer(request, status, message)) {
        // A renderer need not set the status: a template answered with 200 still leaves as 403,
        // 404 or 500.
        page->status = status;
        return std::move(*page);
      }
    } catch (const std::exception& e) {
      // A failing template is logged and the built-in page follows, so the original error still
      // gets an answer.
      log::error_exc(request_log(), "No se pudo generar la página de error " + std::to_string(status), e);
    }
  }
  return builtin_page(status, message);
}

http::Response response_for_current_exception(http::Request& request, const ErrorPageRenderer& renderer) {
  try {
    // Rethrows the active exception so that the handlers below can sort it by type; with none
    // active, a bare throw ends the process through std::terminate. The specific types must stay
    // ahead of std::exception, which would otherwise take them.
    throw;
  } catch (const PermissionDenied& e) {
    request_log()->warn("Acceso denegado: {}", where(request));
    return error_response(request, 403, e.what(), renderer);
  } catch (const NotFound& e) {
    return error_response(request, 404, e.what(), renderer);
  } catch (const http::BadRequest& e) {
    request_log()->warn("Petición incorrecta: {}: {}", where(request), e.what());
    // Plain text, without the renderer: the one answer here that is not a page.
    return http::Response::text(e.what(), 400);
  } catch (const std::exception& e) {
    log::error_exc(request_log(), "Error interno en " + where(request), e);
    // The message is left empty so that the error's text reaches the log but not the visitor.
    return error_response(request, 500, "", renderer);
  } catch (...) {
    request_log()->error("Error interno en {} | excepción de tipo desconocido", where(request));
    return error_response(request, 500, "", renderer);
  }
}

std::vector<std::string> atomic_request_aliases(const Settings& s) {
  std::vector<std::string> out;
  const nlohmann::json& dbs = s.get("DATABASES");
  if (!dbs.is_object()) return out;
  // A JSON object iterates in key order, so aliases are opened alphabetically, not in the order
  // the settings were written.
  for (const auto& [alias, config] : dbs.items()) {
    if (config.is_object() && config.value("ATOMIC_REQUESTS", false)) out.push_back(alias);
  }
  return out;
}

http::Middleware view_guard_middleware(std::vector<std::string> atomic_aliases, ErrorPageRenderer renderer) {
  return [aliases = std::move(atomic_aliases), renderer = std::move(renderer)](http::Request& request,
                                                                               const http::Handler& next) {
    try {
      // Without aliases the view runs with no transaction from here, but its exceptions are still
      // converted below.
      if (aliases.empty()) return next(request);
      // Every request starts in a read transaction, so that it holds the
      // database's write lock (SQLite) only from its first write to its end:
      // hashing a password or re-encoding a photo before that never makes
      // the other workers queue. A request that loses the late take of the
      // lock to another connection has been rolled back whole, and runs once
      // more in a write transaction.
      try {
        return run_atomic(aliases, 0, request, next, db::TxMode::read);
      } catch (const db::SerializationError& e) {
        request_log()->info("{}: se repite en una transacción de escritura ({})", where(request), e.what());
      }
      // Runs after the read attempt has fully unwound. The same request object is passed again, so
      // attributes set by the first run remain, and effects outside the database happen twice;
      // views must tolerate that. A second serialization failure is not retried and goes to the
      // outer catch.
      return run_atomic(aliases, 0, request, next, db::TxMode::write);
    } catch (...) {
      // The transactions are already closed when this handler starts, so the error page is
      // rendered outside them.
      return response_for_current_exception(request, renderer);
    }
  };
}

http::Middleware error_guard_middleware(ErrorPageRenderer renderer) {
  return [renderer = std::move(renderer)](http::Request& request, const http::Handler& next) {
    try {
      return next(request);
    } catch (...) {
      // Exceptions from the view normally arrive here already converted by the view guard; this
      // catches what the layers between throw.
      return response_for_current_exception(request, renderer);
    }
  };
}

}  // namespace vel::core::middleware
