#pragma once
// The desktop's HTTP conversation with the cloud: the /sync/ protocol
// (push, pull, who-am-I, signed file addresses) and the byte transfer to the
// object storage through signed addresses.
//
// Every failure becomes an exception for the caller: ErrorTokenRequerido when
// the cloud answers 401 (only a new device token cures it), ErrorTransporte
// for anything else (network, time-out, any other status, a reply that is
// not JSON or lacks its members), after which the caller keeps its queue and
// retries later. Nothing is retried here. The device token never appears in
// a message.
//
// A transport is made for each pass and opens a fresh client for each
// request, so it holds no connection, cookie or other state between requests.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/httpclient/client.h"

namespace vel::api {

// Network failure, status outside 2xx or unusable reply.
class ErrorTransporte : public std::runtime_error {
 public:
  explicit ErrorTransporte(const std::string& mensaje) : std::runtime_error(mensaje) {}
};

// The cloud answered 401: the device token is missing, wrong or revoked.
class ErrorTokenRequerido : public ErrorTransporte {
 public:
  explicit ErrorTokenRequerido(const std::string& mensaje) : ErrorTransporte(mensaje) {}
};

// Linking was attempted with no cloud address configured.
class ErrorSinURL : public std::runtime_error {
 public:
  explicit ErrorSinURL(const std::string& mensaje) : std::runtime_error(mensaje) {}
};

// The cloud address would send the device token in the clear: plain http://
// to a host other than this computer. Nothing is sent.
class ErrorURLInsegura : public ErrorTransporte {
 public:
  explicit ErrorURLInsegura(const std::string& mensaje) : ErrorTransporte(mensaje) {}
};

inline constexpr std::string_view MENSAJE_URL_INSEGURA =
    "La dirección del servidor de sincronización debe empezar por https:// (http:// solo se admite hacia este mismo "
    "equipo: localhost o 127.0.0.1).";

// Whether the cloud address may carry the device token: https://, or
// http:// to a loopback host (localhost, 127.0.0.0/8, [::1]). Anything else,
// an address without scheme included, is refused.
bool url_cloud_segura(std::string_view url);
// ErrorURLInsegura with MENSAJE_URL_INSEGURA unless url_cloud_segura(url).
void exigir_url_cloud_segura(std::string_view url);

inline constexpr std::string_view MENSAJE_TOKEN_REQUERIDO = "El servidor requiere un token de dispositivo.";
inline constexpr std::string_view CONTENT_TYPE_FOTO = "image/jpeg";

// One change of a push.
struct CambioPush {
  std::string client_change_id;
  std::string entidad;
  std::string op = "upsert";
  nlohmann::json payload = nlohmann::json::object();

  nlohmann::json to_json() const;
};

// A pull reply: the changes as the cloud sent them and the next cursor.
struct RespuestaPull {
  nlohmann::json cambios = nlohmann::json::array();
  std::int64_t cursor = 0;
};

// What the sync pass and the file transfer need of the cloud; tests may
// stand a double in for TransporteHTTP.
class Transporte {
 public:
  virtual ~Transporte() = default;
  // The verdict objects, one per change, as the cloud sent them.
  virtual nlohmann::json push(const std::vector<CambioPush>& cambios) = 0;
  virtual RespuestaPull pull(std::int64_t desde) = 0;
  // Signed addresses for the file of the given storage key.
  virtual std::string url_subida_foto(const std::string& key) = 0;
  virtual std::string url_descarga_foto(const std::string& key) = 0;
  virtual void subir_bytes(const std::string& url, const std::string& datos,
                           std::string_view content_type = CONTENT_TYPE_FOTO) = 0;
  virtual std::string descargar_bytes(const std::string& url) = 0;
};

// Time-outs of every request: 5 s to connect, 30 s to read and to write,
// 5 s for a connection; no limit on the whole exchange.
inline constexpr core::httpclient::Timeouts TIMEOUTS_SYNC{.connect = std::chrono::seconds(5),
                                                          .read = std::chrono::seconds(30),
                                                          .write = std::chrono::seconds(30),
                                                          .total = core::httpclient::Millis{0},
                                                          .pool = std::chrono::seconds(5)};

struct OpcionesTransporte {
  core::httpclient::Timeouts timeouts = TIMEOUTS_SYNC;
  // Replaces the libcurl connector (tests); none means a new one per request.
  std::shared_ptr<core::httpclient::Transport> conector{};
};

class TransporteHTTP : public Transporte {
 public:
  // `base_url` loses its trailing slashes; an empty `taller_id` sends no
  // X-Taller-Id; the token loses its surrounding blanks and, empty, sends no
  // Authorization.
  TransporteHTTP(std::string_view base_url, std::string taller_id, std::string_view token = {},
                 OpcionesTransporte opciones = {});

  nlohmann::json push(const std::vector<CambioPush>& cambios) override;
  RespuestaPull pull(std::int64_t desde) override;
  std::string url_subida_foto(const std::string& key) override;
  std::string url_descarga_foto(const std::string& key) override;
  void subir_bytes(const std::string& url, const std::string& datos,
                   std::string_view content_type = CONTENT_TYPE_FOTO) override;
  std::string descargar_bytes(const std::string& url) override;

  // The workshop id (text) of the token.
  std::string quien_soy();

  const std::string& base_url() const noexcept { return base_url_; }
  const std::string& taller_id() const noexcept { return taller_id_; }
  bool tiene_token() const noexcept { return !token_.empty(); }

 private:
  // One request to the cloud; returns the decoded JSON body. An unsafe
  // address (url_cloud_segura) raises ErrorURLInsegura before anything is sent.
  nlohmann::json peticion(std::string_view metodo, std::string_view ruta, const core::httpclient::Params& query = {},
                          const nlohmann::json* cuerpo = nullptr) const;
  core::httpclient::Client cliente() const;

  std::string base_url_;
  std::string taller_id_;
  std::string token_;
  OpcionesTransporte opciones_;
};

// The cloud's workshop id of `token`, asked with who-am-I at `base_url`:
// ErrorSinURL when the trimmed address is empty, ErrorURLInsegura when it is
// not a safe one, ErrorTokenRequerido "Token vacío." when the trimmed token
// is (no request is made); the transport's own errors pass through.
std::string vincular_token(std::string_view base_url, std::string_view token, OpcionesTransporte opciones = {});

}  // namespace vel::api
