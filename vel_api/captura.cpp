/*
 * Turns the record layer's save and delete signals into synchronisation entries by two independent
 * routes. The outbox receivers store a snapshot of the row in an OutboxEntry, while the annotator
 * receivers hand the record to anotar_cambio_local_servidor for a ledger row. Both write on the
 * alias the signal carries, and both first check the suppression flag and then
 * en_conjunto_sincronizado. conectar_senales wires them at start-up under fixed ids, which the
 * disconnect functions must reuse.
 */
#include "vel_api/captura.h"

#include <nlohmann/json.hpp>
#include <string>

#include "vel_api/cambios.h"
#include "vel_api/models.h"
#include "vel_api/supresion.h"
#include "vel_api/transferencia.h"
#include "vel_core/db/db.h"
#include "vel_core/orm/signals.h"
#include "vel_core/settings.h"

namespace vel::api {

namespace {

using core::Uuid;

// A soft delete arrives as an ordinary save, so it is recognised by a non-null borrado_en. The
// field is looked up first, so a type without it counts as an upsert.
std::string_view op_de(const orm::Record& r) {
  const orm::FieldInfo* borrado = r.meta().find("borrado_en");
  const bool tombstone = borrado != nullptr && !r.get_value("borrado_en").is_null();
  return tombstone ? OpSync::delete_ : OpSync::upsert;
}

void encolar(const orm::Record& r, std::string_view alias, const Uuid& taller_id, std::string_view op,
             nlohmann::json payload) {
  OutboxEntry entrada;
  entrada.taller_id = taller_id;
  entrada.entidad = etiqueta_canonica(r);
  entrada.op = std::string(op);
  entrada.payload = std::move(payload);
  entrada.estado = std::string(EstadoOutbox::pendiente);
  entrada.save({.using_ = std::string(alias)});
}

// Only for tenant rows: both callers deal with the workshop record first, because it is its own
// workshop.
Uuid taller_de_fila(const orm::Record& r) { return r.get_value("taller_id").as<Uuid>(); }

void outbox_post_save(const orm::SignalArgs& args) {
  if (outbox_suprimido()) return;
  const orm::Record& r = args.record;
  if (es_taller(etiqueta_canonica(r))) {
    // The label alone brought the record here, but serializar_taller needs the typed object; a
    // record that is not a domain::Taller queues nothing.
    const auto* taller = dynamic_cast<const domain::Taller*>(&r);
    if (taller == nullptr) return;
    encolar(r, args.alias, taller->id.get(), OpSync::upsert, serializar_taller(*taller));
    return;
  }
  if (!en_conjunto_sincronizado(r.meta())) return;
  encolar(r, args.alias, taller_de_fila(r), op_de(r), serializar_fila(r));
}

// The workshop record is left out here, so its physical deletion is never queued.
void outbox_post_delete(const orm::SignalArgs& args) {
  if (outbox_suprimido()) return;
  const orm::Record& r = args.record;
  if (es_taller(etiqueta_canonica(r)) || !en_conjunto_sincronizado(r.meta())) return;
  encolar(r, args.alias, taller_de_fila(r), OpSync::delete_, serializar_fila(r));
}

// Whether the annotator records changes of this record type now. Only
// records of the synchronised set are ever annotated: the ledger's own
// tables and the framework's are never changes to pull.
bool anotar(const orm::Meta& meta) {
  const nlohmann::json& etiquetas = core::settings().get("VEL_ANOTAR_CAMBIOS_LOCALES");
  if (!etiquetas.is_array() || etiquetas.empty() || !en_conjunto_sincronizado(meta)) return false;
  bool todas = false;
  bool listada = false;
  // Entries must equal the label exactly, and non-strings are skipped: ["*", 7] still selects
  // everything.
  for (const nlohmann::json& e : etiquetas) {
    if (!e.is_string()) continue;
    const auto& texto = e.get_ref<const std::string&>();
    todas = todas || texto == "*";
    listada = listada || texto == meta.label;
  }
  return todas || listada;
}

// Before an annotated cloud write touches its row, the workshop's cursor is
// locked (inside a transaction; a lone autocommitted write holds no row
// lock for a push to wait on).
void anotador_pre_save(const orm::SignalArgs& args) {
  if (outbox_suprimido() || !anotar(args.record.meta())) return;
  // bloquear_cursor_en throws std::logic_error outside a transaction, so without this test a lone
  // save would fail.
  if (!core::db::in_transaction(args.alias)) return;
  if (const std::optional<Uuid> taller = taller_de_cambio(args.record)) bloquear_cursor_en(*taller, args.alias);
}

void anotador_post_save(const orm::SignalArgs& args) {
  if (outbox_suprimido() || !anotar(args.record.meta())) return;
  anotar_cambio_local_servidor(args.record, op_de(args.record), args.alias);
}

void anotador_post_delete(const orm::SignalArgs& args) {
  if (outbox_suprimido() || !anotar(args.record.meta())) return;
  anotar_cambio_local_servidor(args.record, OpSync::delete_, args.alias);
}

}  // namespace

// Both capture routes and modelos_en_orden_de_referencia rely on this test, so a change here
// alters what is queued, annotated and re-annotated.
bool en_conjunto_sincronizado(const orm::Meta& meta) {
  return meta.derives_from("BaseTenantModel") || es_taller(etiqueta_canonica(meta));
}

void conectar_outbox() {
  orm::signals::post_save.connect(outbox_post_save, std::string(kOutboxPostSave));
  orm::signals::post_delete.connect(outbox_post_delete, std::string(kOutboxPostDelete));
}

void conectar_anotador() {
  orm::signals::pre_save.connect(anotador_pre_save, std::string(kAnotadorPreSave));
  orm::signals::post_save.connect(anotador_post_save, std::string(kAnotadorPostSave));
  orm::signals::post_delete.connect(anotador_post_delete, std::string(kAnotadorPostDelete));
}

void desconectar_outbox() {
  orm::signals::post_save.disconnect(kOutboxPostSave);
  orm::signals::post_delete.disconnect(kOutboxPostDelete);
}

void desconectar_anotador() {
  orm::signals::pre_save.disconnect(kAnotadorPreSave);
  orm::signals::post_save.disconnect(kAnotadorPostSave);
  orm::signals::post_delete.disconnect(kAnotadorPostDelete);
}

// The annotator can be connected unconditionally because anotar reads its setting on each signal.
// VEL_OUTBOX_ACTIVO is read only here, so turning it on later connects nothing until this runs
// again.
void conectar_senales() {
  conectar_anotador();
  if (core::settings().flag("VEL_OUTBOX_ACTIVO")) {
    conectar_outbox();
    conectar_captura_fotos();
  }
}

}  // namespace vel::api
