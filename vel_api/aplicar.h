#pragma once
// The apply engine: writes incoming changes into this node's database.
//
//   cloud:   aplicar_lote applies the batch a desktop pushed, with
//            idempotency by client_change_id through the change ledger, a
//            ledger row and sequence number per accepted change, the
//            renumbering of colliding document numbers and the portal's
//            consent fields kept;
//   desktop: aplicar_pull_local applies a pulled page, creating the
//            workshop record when it is missing.
//
// Both share the rules for rows: the workshop comes from the transport,
// never from the payload (lookups see only that workshop's rows);
// last-writer-wins on version_fila, ties going to the stored row (the
// workshop record by its update stamp); deletions are tombstones; an issued
// invoice only changes in its mutable fields and its lines never change.
// Writes go through save_raw, so the payload's version and stamp are kept
// exactly and the records' own guards do not run; everything runs under the
// suppression flag (nothing is captured again) and each change in a savepoint
// of its own, so a bad change answers its verdict and the rest of the batch
// or page goes on. Only errors outside the data-error families (a lost
// connection, a serialization failure) escape and abort the whole batch.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/uuid.h"

namespace vel::api {

// Append-only fiscal records.
inline constexpr std::array<std::string_view, 1> ETIQUETAS_INMUTABLES{"vel_domain.Factura"};
// The document line, frozen once its stored row belongs to an invoice.
inline constexpr std::string_view ETIQUETA_LINEA = "vel_domain.LineaDocumento";
// Numbered per workshop; a pushed new row whose number is taken is renumbered.
inline constexpr std::array<std::string_view, 3> ETIQUETAS_RENUMERABLES{
    "vel_domain.Presupuesto", "vel_domain.OrdenReparacion", "vel_domain.PedidoProveedor"};
// Customer fields owned by the portal, never overwritten by a push.
inline constexpr std::string_view ETIQUETA_CLIENTE = "vel_domain.Cliente";
inline constexpr std::array<std::string_view, 5> FIELD_PARTITION_PORTAL{
    "politica_version", "consentimiento_en", "consentimiento_rgpd", "consiente_comercial", "consiente_recordatorios"};
// The only workshop fields a null value may clear.
inline constexpr std::array<std::string_view, 4> CAMPOS_TALLER_NULABLES{"horario_m_inicio", "horario_m_fin",
                                                                        "horario_t_inicio", "horario_t_fin"};
// Removed from every payload and replaced by the change's workshop.
inline constexpr std::array<std::string_view, 2> CLAVES_PROTEGIDAS{"taller", "taller_id"};

// The messages of the push verdicts (`detalle`).
inline constexpr std::string_view DETALLE_REENVIO = "Reenvío; veredicto previo: ";
inline constexpr std::string_view DETALLE_DESCONOCIDA = "Entidad desconocida.";
inline constexpr std::string_view DETALLE_NO_SINCRONIZABLE = "Entidad no sincronizable.";
inline constexpr std::string_view DETALLE_INMUTABLE =
    "Entidad fiscal append-only: corríjase con rectificativa/anulación.";
inline constexpr std::string_view DETALLE_REENVIO_CONCURRENTE =
    "Reenvío concurrente (resuelto por la constraint de idempotencia).";
inline constexpr std::string_view DETALLE_TALLER_INVALIDO = "Payload de Taller inválido; no se aplicó.";
inline constexpr std::string_view DETALLE_INVALIDO = "Payload inválido o PK en conflicto; no se aplicó.";

// The verdict of one pushed change.
struct ResultadoPorCambio {
  // As sent (canonical when it was a UUID).
  std::string client_change_id;
  // The resolved canonical label; the recorded one for a replay; the label
  // as sent when it names no model.
  std::string entidad;
  std::string resultado;
  // The ledger sequence number; none for rejections.
  std::optional<std::int64_t> change_seq;
  std::string detalle{};

  // {"client_change_id", "entidad", "resultado", "change_seq" (or null), "detalle"}
  nlohmann::json to_json() const;
  friend bool operator==(const ResultadoPorCambio&, const ResultadoPorCambio&) = default;
};

// Cloud: applies the pushed changes (a JSON array of objects with
// client_change_id, entidad, op and payload) of workshop `taller_id` in order,
// under the suppression flag, in one transaction on db_sync(): nested in the
// request's transaction, so the batch commits with it. std::invalid_argument
// when `cambios` is not an array.
std::vector<ResultadoPorCambio> aplicar_lote(const nlohmann::json& cambios, const core::Uuid& taller_id);
// One pushed change; expects to run inside the batch's transaction.
ResultadoPorCambio aplicar_cambio(const nlohmann::json& cambio, const core::Uuid& taller_id);

// Desktop: applies a pulled page (pull changes as JSON) of the desktop's
// workshop in order, every change also after one that failed, under the
// suppression flag, in one transaction on db_local(). One verdict per change.
std::vector<std::string> aplicar_pull_local(const nlohmann::json& cambios, const core::Uuid& taller_id);
// One pulled change; expects to run inside the page's transaction.
std::string aplicar_cambio_local(const nlohmann::json& cambio, const core::Uuid& taller_id);

// The workshop-record rule: applies the allowlisted fields of a workshop
// payload to the live workshop record `taller_id` (an id in the payload is
// never read) on alias `using_`, unless its update stamp is as new or newer
// (conflicto_lww). A missing record is created with that id when
// `crear_si_falta`, else nothing is written. Answers aplicado or
// conflicto_lww; a bad value raises a data error.
std::string aplicar_taller(const nlohmann::json& payload, const core::Uuid& taller_id, std::string_view using_,
                           bool crear_si_falta = false);

// Only an upsert of the workshop record does anything: false for delete.
bool op_es_aplicable(std::string_view op);

// The desktop's own database: the router's choice for writes ("default").
std::string db_local();

}  // namespace vel::api
