/*
 * Gives the synchronisation records their choice lists, text forms, insertion times and token
 * handling. Records with a creation time set it in before_save and then pass control to the base
 * class. A device token is generated at random, stored only as a digest and later found by hashing
 * what the caller presents, whereas the desktop's own copy must be readable again and so is stored
 * protected, not hashed.
 */
#include "vel_api/models.h"

#include <sodium.h>

#include <array>

#include "vel_api/token_protegido.h"
#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"

namespace vel::api {

const orm::Choices& OpSync::choices() {
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid.
  static const orm::Choices list{{std::string(upsert), "Alta/modificación"},
                                 {std::string(delete_), "Borrado (tombstone)"}};
  return list;
}

const orm::Choices& EstadoOutbox::choices() {
  static const orm::Choices list{{std::string(pendiente), "Pendiente de enviar"},
                                 {std::string(enviado), "Enviado y confirmado"},
                                 {std::string(error), "Error (reintentable)"},
                                 {std::string(muerto), "Muerto (rechazado de forma persistente)"}};
  return list;
}

const orm::Choices& ResultadoCambio::choices() {
  // Leaves out the two verdicts that are never stored; `rechazado_no_sincronizable`, with 26
  // characters, would not even fit the 20 of kAnchoVeredicto.
  static const orm::Choices list{{std::string(aplicado), "Aplicado"},
                                 {std::string(idempotente), "Ya aplicado antes (reenvío)"},
                                 {std::string(conflicto_lww), "Descartado por LWW (versión más antigua)"},
                                 {std::string(rechazado_inmutable), "Rechazado: entidad fiscal inmutable"}};
  return list;
}

namespace {

// The insertion time of a record that stamps itself when first written.
void stamp_on_insert(const orm::Record& r, orm::Field<core::Instant>& field) {
  // Replaces the time set at construction: a record built at 10:00 and first saved at 10:05 keeps
  // 10:05. A value assigned by the caller before the insert is lost too; later saves leave the
  // field alone.
  if (!r.is_stored()) field = core::Instant::now();
}

}  // namespace

// ---------------------------------------------------------------- queues

std::string OutboxEntry::str() const { return op.get() + " " + entidad.get() + " [" + estado.get() + "]"; }

void OutboxEntry::before_save(const orm::SaveOptions& options) {
  stamp_on_insert(*this, creado_en);
  orm::Record::before_save(options);
}

std::string FileOutboxEntry::str() const { return "subir " + key.get() + " [" + estado.get() + "]"; }

void FileOutboxEntry::before_save(const orm::SaveOptions& options) {
  stamp_on_insert(*this, creado_en);
  orm::Record::before_save(options);
}

// ---------------------------------------------------------------- cursors

std::string TenantCursor::str() const {
  return "cursor(" + taller_id.get().str() + ")=" + std::to_string(ultimo_seq.get());
}

std::string LocalSyncState::str() const {
  return "sync_local(" + taller_id.get().str() + ") pull=" + std::to_string(ultimo_pull_seq.get());
}

std::string LocalSyncState::sync_token() const { return revelar_token(sync_token_protegido_.get()); }

void LocalSyncState::set_sync_token(std::string_view token) {
  // Checked before the assignment, so a refused token leaves the stored one in place: 128 bytes
  // pass, 129 throw.
  if (token.size() > kMaxToken)
    throw core::ValidationError(
        "sync_token", "El token de dispositivo no puede tener más de " + std::to_string(kMaxToken) + " caracteres.");
  // An empty token is stored as empty, not in protected form, because vinculado() tests the column
  // for emptiness.
  sync_token_protegido_ = token.empty() ? std::string() : proteger_token(token);
}

void LocalSyncState::before_save(const orm::SaveOptions& options) {
  const std::string& stored = sync_token_protegido_.get();
  // A value already protected must not be wrapped again, or sync_token() would return the inner
  // protected form. One longer than kMaxToken stays as it is, since the column is sized for tokens
  // up to that length.
  if (!stored.empty() && !es_token_protegido(stored) && stored.size() <= kMaxToken)
    sync_token_protegido_ = proteger_token(stored);
  orm::Record::before_save(options);
}

// ---------------------------------------------------------------- ledger

std::string AppliedChange::str() const {
  return client_change_id.get().str() + " -> seq " + std::to_string(change_seq.get()) + " (" + resultado.get() + ")";
}

void AppliedChange::before_save(const orm::SaveOptions& options) {
  stamp_on_insert(*this, aplicado_en);
  orm::Record::before_save(options);
}

// ---------------------------------------------------------------- devices

namespace {

void ensure_sodium() {
  // The static runs the initialisation once, also under concurrent first calls. sodium_init()
  // returns 1 when the library was already initialised, so only a negative value is a failure.
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("No se pudo iniciar la fuente aleatoria (libsodium).");
}

std::string nuevo_token() {
  ensure_sodium();
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length includes the terminating NUL: 32 bytes give 43 characters plus one, and the
  // resize below cuts the string back to 43.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.find('\0'));
  // An ordinary memset on a dying buffer may be optimised away; this call is not.
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

}  // namespace

// The digest has no salt, so equal tokens give equal digests and a device can be found by an
// equality filter. Changing the function would leave the stored devices unable to authenticate.
std::string DispositivoSync::hash_token(std::string_view token) {
  ensure_sodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  // Two digits per byte plus the NUL that sodium_bin2hex writes: 65 characters, 64 after pop_back,
  // the width of the column.
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  hex.pop_back();
  return hex;
}

DispositivoSync::Creado DispositivoSync::crear(const core::Uuid& taller, std::string nombre) {
  Creado out{DispositivoSync{}, nuevo_token()};
  out.dispositivo.taller = taller;
  out.dispositivo.nombre = std::move(nombre);
  out.dispositivo.token_hash = hash_token(out.token);
  // If this throws, the token is lost with `out`, and no device row refers to it.
  out.dispositivo.save();
  return out;
}

DispositivoSync::Creado DispositivoSync::crear(const domain::Taller& taller, std::string nombre) {
  return crear(taller.id.get(), std::move(nombre));
}

std::optional<DispositivoSync> DispositivoSync::verificar_por_token(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::optional<DispositivoSync> found;
  try {
    // The filter names no workshop: the caller learns it from the device found. Revoked devices
    // are excluded here, so they look the same as an unknown token.
    found = todos().filter({{"token_hash", hash_token(token)}, {"activo", true}}).first();
  } catch (const core::db::DatabaseError&) {
    throw ErrorInfraestructuraSync();
  }
  if (found) found->refrescar_ultimo_uso();
  return found;
}

void DispositivoSync::refrescar_ultimo_uso() {
  const core::Instant now = core::Instant::now();
  // With a last use at 10:00:00, a call at 10:04:59 returns here and one at 10:05:00 writes. A
  // device never used before always goes on.
  if (ultimo_uso.get() && now < ultimo_uso.get()->plus_seconds(kIntervaloUltimoUsoSeg)) return;
  ultimo_uso = now;
  try {
    // The savepoint and the save must use the same database, so the alias is settled once, asking
    // the router when the record has none.
    const std::string alias =
        db_alias().empty() ? core::db::alias_for(meta().label, core::db::Operation::write) : db_alias();
    core::db::Atomic savepoint(alias);
    // Writing one column keeps this possibly outdated copy from overwriting a revocation or a pull
    // position saved meanwhile. If it throws, the savepoint is unwound before the handler runs.
    save({.update_fields = {"ultimo_uso"}, .using_ = alias});
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel.sync.auth"),
                           "No se pudo registrar el último uso del dispositivo " + id.get().str(), e);
  }
}

void DispositivoSync::before_save(const orm::SaveOptions& options) {
  stamp_on_insert(*this, creado_en);
  orm::Record::before_save(options);
}

std::string DispositivoSync::str() const { return nombre.get() + (activo.get() ? " (activo)" : " (revocado)"); }

}  // namespace vel::api
