/*
 * Numbers the changes of each workshop and serves them back in pages. A writer locks the
 * workshop's cursor row, raises its counter and saves a ledger row in the same transaction. The
 * ledger row written here holds a label, a row id and an operation but no contents, so a page
 * reads each record as it stands at pull time. Field lists come from model metadata, except for
 * the workshop record, which has its own list.
 */
#include "vel_api/cambios.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "vel_core/db/db.h"

namespace vel::api {

namespace db = core::db;
using core::Uuid;

// A reference travels when it points to the workshop or to a tenant record;
// any other names a row that exists only on the node that made it.
bool referencia_sincronizada(const orm::FieldInfo& f) {
  const orm::Meta& destino = f.target();
  return es_taller(destino.label) || destino.derives_from("BaseTenantModel");
}

// The list is built once per model under the mutex. Entries are not erased or rebuilt, so the
// returned reference stays valid after the lock is released, even as the map grows. The key is the
// address of the Meta, which therefore has to outlive the cache.
const std::vector<const orm::FieldInfo*>& campos_sincronizados(const orm::Meta& meta) {
  static std::mutex mutex;
  static std::unordered_map<const orm::Meta*, std::unique_ptr<const std::vector<const orm::FieldInfo*>>> cache;
  std::lock_guard lock(mutex);
  auto& slot = cache[&meta];
  if (!slot) {
    auto campos = std::make_unique<std::vector<const orm::FieldInfo*>>();
    for (const orm::FieldInfo& f : meta.fields) {
      if (!f.spec.is_sync) continue;
      if (f.is_ref() && !referencia_sincronizada(f)) continue;
      campos->push_back(&f);
    }
    slot = std::move(campos);
  }
  return *slot;
}

namespace {

nlohmann::json valor_de_campo(const orm::Record& fila, const orm::FieldInfo& f) {
  nlohmann::json v = fila.field_to_json(f);
  // A file field without a file travels as empty text, never null.
  if (v.is_null() && (f.spec.kind == orm::Kind::file || f.spec.kind == orm::Kind::image)) return "";
  return v;
}

// A null key or a value of another type becomes nullopt, which callers read as no workshop or no
// row id.
std::optional<Uuid> como_uuid(const orm::Value& v) {
  if (v.is<Uuid>()) return v.as<Uuid>();
  return std::nullopt;
}

// The workshop a change belongs to: its own id for the workshop record,
// else its taller_id.
std::optional<Uuid> taller_de(const orm::Record& instancia) {
  if (es_taller(etiqueta_canonica(instancia))) return como_uuid(instancia.pk_value());
  // Models without this field get nullopt, so anotar_cambio_local_servidor writes no ledger row
  // for them.
  if (instancia.meta().find("taller_id") == nullptr) return std::nullopt;
  return como_uuid(instancia.get_value("taller_id"));
}

}  // namespace

std::string etiqueta_canonica(const orm::Meta& meta) { return meta.app + "." + meta.model_name; }

std::string etiqueta_canonica(const orm::Record& fila) { return etiqueta_canonica(fila.meta()); }

bool es_taller(std::string_view label) { return label == ETIQUETA_TALLER; }

nlohmann::json serializar_fila(const orm::Record& fila) {
  nlohmann::json out = nlohmann::json::object();
  for (const orm::FieldInfo* f : campos_sincronizados(fila.meta())) out[f->attname] = valor_de_campo(fila, *f);
  return out;
}

nlohmann::json serializar_taller(const domain::Taller& taller) {
  const orm::Meta& meta = taller.meta();
  nlohmann::json out = nlohmann::json::object();
  for (std::string_view nombre : CAMPOS_TALLER) {
    const orm::FieldInfo& f = meta.field(nombre);
    out[f.attname] = valor_de_campo(taller, f);
  }
  // The receiver settles conflicts on the workshop record by this stamp, so it travels beside the
  // listed fields.
  out["actualizado_en"] = valor_de_campo(taller, meta.field("actualizado_en"));
  return out;
}

// Page and cursor reads use this write alias too, so they see the database where the numbers are
// taken.
std::string db_sync() { return db::alias_for(AppliedChange::model_meta().label, db::Operation::write); }

std::int64_t siguiente_seq(const Uuid& taller_id) { return siguiente_seq_en(taller_id, db_sync()); }

namespace {

// The lock lasts until the caller's transaction ends, so writers of one workshop queue here:
// number 8 cannot be taken while the transaction that took 7 is still open, and a reader that has
// seen 8 has not missed 7.
TenantCursor cursor_bloqueado(const Uuid& taller_id, const std::string& alias) {
  if (!db::in_transaction(alias))
    throw std::logic_error("La secuencia de cambios solo se toma dentro de una transacción");
  const auto bloqueado = TenantCursor::todos().using_(alias).filter({{"taller_id", taller_id}}).select_for_update();
  std::optional<TenantCursor> cursor = bloqueado.first();
  if (!cursor) {
    try {
      // The savepoint confines a failed insert; without it, a database such as PostgreSQL would
      // refuse every later statement of the caller's transaction.
      db::Atomic punto(alias);
      TenantCursor nuevo;
      nuevo.taller_id = taller_id;
      nuevo.save({.using_ = alias});
    } catch (const db::IntegrityError&) {
      // Another writer created the workshop's cursor first; its row is
      // read (and locked) below.
    }
    cursor = bloqueado.get();
  }
  return std::move(*cursor);
}

}  // namespace

void bloquear_cursor_en(const Uuid& taller_id, std::string_view using_) {
  // The record is dropped but the row stays locked until the transaction ends. A missing cursor is
  // created on the way.
  cursor_bloqueado(taller_id, using_.empty() ? db_sync() : std::string(using_));
}

std::int64_t siguiente_seq_en(const Uuid& taller_id, std::string_view using_) {
  const std::string alias = using_.empty() ? db_sync() : std::string(using_);
  std::optional<TenantCursor> cursor = cursor_bloqueado(taller_id, alias);
  // A stored 41 becomes 42, and 42 is returned. A rollback restores 41, so the number is handed
  // out again.
  cursor->ultimo_seq = cursor->ultimo_seq.get() + 1;
  cursor->save({.update_fields = {"ultimo_seq"}, .using_ = alias});
  return cursor->ultimo_seq.get();
}

std::optional<Uuid> taller_de_cambio(const orm::Record& instancia) { return taller_de(instancia); }

std::optional<AppliedChange> anotar_cambio_local_servidor(const orm::Record& instancia, std::string_view op,
                                                          std::string_view using_) {
  const std::string alias = using_.empty() ? db_sync() : std::string(using_);
  const std::optional<Uuid> taller = taller_de(instancia);
  if (!taller) return std::nullopt;
  // This block provides the transaction that the sequence requires and ties the number to its
  // ledger row: if the save fails, the counter goes back too.
  return db::atomic(alias, [&] {
    AppliedChange cambio;
    cambio.taller_id = *taller;
    cambio.client_change_id = Uuid::v7();
    cambio.entidad = etiqueta_canonica(instancia);
    cambio.fila_id = como_uuid(instancia.pk_value());
    cambio.op = std::string(op);
    cambio.change_seq = siguiente_seq_en(*taller, alias);
    // Pages select only rows with this result.
    cambio.resultado = std::string(ResultadoCambio::aplicado);
    cambio.save({.using_ = alias});
    return cambio;
  });
}

std::int64_t cursor_actual(const Uuid& taller_id) {
  const auto cursor = TenantCursor::todos().using_(db_sync()).filter({{"taller_id", taller_id}}).first();
  return cursor ? cursor->ultimo_seq.get() : 0;
}

nlohmann::json CambioPull::to_json() const {
  return {{"change_seq", change_seq},
          {"client_change_id", client_change_id.str()},
          {"entidad", entidad},
          {"op", op},
          {"payload", payload}};
}

// The lower bound is exclusive: from 10 with a limit of 2, rows 11 to 13 give 11 and 12, and the
// cursor becomes 12.
PaginaPull cambios_desde(const Uuid& taller_id, std::int64_t desde, std::int64_t limite) {
  PaginaPull pagina;
  pagina.cursor = desde;
  if (limite <= 0) return pagina;
  const std::string alias = db_sync();
  const auto filas = AppliedChange::todos()
                         .using_(alias)
                         .filter({{"taller_id", taller_id},
                                  {"change_seq__gt", desde},
                                  {"resultado", std::string(ResultadoCambio::aplicado)}})
                         .order_by({"change_seq"})
                         .limit(limite)
                         .all();

  // The workshop payload is the same for every row of one page.
  std::optional<std::optional<nlohmann::json>> taller_payload;
  auto payload_taller = [&]() -> const std::optional<nlohmann::json>& {
    // The outer optional tells whether the lookup ran, the inner one whether the workshop exists,
    // so a missing workshop is also looked up once.
    if (!taller_payload) {
      const auto t = domain::Taller::objects().using_(alias).filter({{"pk", taller_id}}).first();
      taller_payload = t ? std::optional<nlohmann::json>(serializar_taller(*t)) : std::nullopt;
    }
    return *taller_payload;
  };

  for (const AppliedChange& fila : filas) {
    // The cursor moves before any skip below. Otherwise a page of skipped rows would return its
    // starting cursor and the next pull would read them again.
    pagina.cursor = fila.change_seq.get();
    CambioPull cambio{.change_seq = fila.change_seq.get(),
                      .client_change_id = fila.client_change_id.get(),
                      .entidad = fila.entidad.get(),
                      .op = fila.op.get(),
                      .payload = nullptr};
    if (es_taller(fila.entidad.get())) {
      const auto& payload = payload_taller();
      if (!payload) continue;
      // The receiver ignores other operations on the workshop record.
      cambio.op = std::string(OpSync::upsert);
      cambio.payload = *payload;
    } else {
      const orm::Meta* meta = orm::Registry::find(fila.entidad.get());
      if (meta == nullptr || !meta->derives_from("BaseTenantModel") || !fila.fila_id.get()) continue;
      const auto row = orm::QuerySet::todos(*meta)
                           .using_(alias)
                           .filter({{"pk", *fila.fila_id.get()}, {"taller", taller_id}})
                           .first();
      if (!row) continue;
      // Ledger rows 11 and 12 for one record both carry the contents read now, so 11 may already
      // deliver the later state.
      cambio.payload = serializar_fila(*row);
    }
    pagina.cambios.push_back(std::move(cambio));
  }
  return pagina;
}

}  // namespace vel::api
