#pragma once
// What both directions of synchronisation share: the canonical label of a
// record type, the row snapshot and the workshop payload that travel, the
// cloud's per-workshop change sequence, the ledger append for changes made on
// the cloud itself, and the pages of the pull.
//
// A pull never replays stored payloads: each ledger row is answered with the
// current state of its row, read at pull time.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_api/models.h"
#include "vel_core/orm/orm.h"
#include "vel_core/uuid.h"
#include "vel_domain/models/taller.h"

namespace vel::api {

// Label of the workshop record, which travels with its own payload.
inline constexpr std::string_view ETIQUETA_TALLER = "vel_domain.Taller";

// Ledger rows read by one pull page.
inline constexpr std::int64_t LIMITE_PULL_DEFECTO = 500;

// The workshop fields that travel, in payload order; the workshop's id,
// logo, creation stamp and fiscal configuration never do.
inline constexpr std::array<std::string_view, 22> CAMPOS_TALLER{"nombre_comercial",
                                                                "razon_social",
                                                                "nif",
                                                                "direccion_fiscal",
                                                                "cp",
                                                                "municipio",
                                                                "provincia",
                                                                "telefono",
                                                                "telefono_fijo",
                                                                "email",
                                                                "horario_m_inicio",
                                                                "horario_m_fin",
                                                                "horario_t_inicio",
                                                                "horario_t_fin",
                                                                "facturacion_origen",
                                                                "serie_pc",
                                                                "serie_web",
                                                                "permitir_simplificadas",
                                                                "tema_visual",
                                                                "kpis_dashboard",
                                                                "kpis_portal",
                                                                "estilo_inspeccion"};

// "app.Modelo" ("vel_domain.OrdenReparacion").
std::string etiqueta_canonica(const core::orm::Meta& meta);
std::string etiqueta_canonica(const core::orm::Record& fila);
// Whether the label names the workshop record.
bool es_taller(std::string_view label);

// The row snapshot: one member per field that takes part in synchronisation,
// named by its column attribute name ("cliente_id"), in text form (UUIDs,
// integers, decimals, "True"/"False", ISO dates, instants with a space and
// the UTC offset, times), JSON fields as themselves, null for absent values
// and "" for an empty file or image. References to records outside the
// protocol (anything but the workshop and the tenant records) and fields
// declared sync(false) are left out. Reads only the object in memory.
nlohmann::json serializar_fila(const core::orm::Record& fila);
// The fields of a record type that travel in its row snapshot, in field
// order (computed once per type); the others are kept on each node.
const std::vector<const core::orm::FieldInfo*>& campos_sincronizados(const core::orm::Meta& meta);
// Whether a reference names rows that exist on every node: the workshop or
// a tenant record.
bool referencia_sincronizada(const core::orm::FieldInfo& f);

// The workshop payload: the CAMPOS_TALLER in their order, then
// actualizado_en, each as in the row snapshot.
nlohmann::json serializar_taller(const domain::Taller& taller);

// The alias on which the cloud's synchronisation work runs: the router's
// choice for writes of AppliedChange ("default" without a router).
std::string db_sync();

// The workshop's next change sequence number on db_sync() / on `using_`.
// Must run inside a transaction of that alias (std::logic_error otherwise):
// the workshop's cursor row stays locked until it ends, so concurrent
// writers of one workshop take their numbers one after the other; a rolled
// back number is taken again by the next writer.
std::int64_t siguiente_seq(const core::Uuid& taller_id);
std::int64_t siguiente_seq_en(const core::Uuid& taller_id, std::string_view using_);

// Locks the workshop's cursor row on `using_` until the transaction ends,
// creating it when missing, without taking a number. Every writer of a
// workshop's ledger takes this lock before it writes any row of the
// workshop (a push at the start of its batch, an annotated save before its
// row), so no two of them can wait on each other in a cycle. Must run inside
// a transaction of that alias (std::logic_error otherwise).
void bloquear_cursor_en(const core::Uuid& taller_id, std::string_view using_);

// The workshop a change of `instancia` belongs to: its own id for the
// workshop record, else its taller_id; none when it has none.
std::optional<core::Uuid> taller_de_cambio(const core::orm::Record& instancia);

// Appends the ledger row of a change made on this node to `instancia`
// (resultado aplicado, a fresh client_change_id, the next sequence of its
// workshop), in a nested transaction on `using_` (empty: db_sync()). None
// when the instance has no workshop. The workshop record is its own
// workshop.
std::optional<AppliedChange> anotar_cambio_local_servidor(const core::orm::Record& instancia, std::string_view op,
                                                          std::string_view using_ = {});

// The workshop's last sequence number, 0 when it has none.
std::int64_t cursor_actual(const core::Uuid& taller_id);

// One element of a pull page.
struct CambioPull {
  std::int64_t change_seq = 0;
  core::Uuid client_change_id;
  std::string entidad;
  std::string op;
  nlohmann::json payload;

  // {"change_seq": n, "client_change_id": "...", "entidad": "...", "op": "...", "payload": {...}}
  nlohmann::json to_json() const;
};

struct PaginaPull {
  std::vector<CambioPull> cambios;
  // Sequence of the last ledger row scanned (`desde` when none was).
  std::int64_t cursor = 0;
};

// The applied ledger rows of the workshop after `desde`, at most `limite`,
// in sequence order, each with its row as it is now. Rows whose row cannot
// be found (physically deleted, of another workshop, unknown label) give no
// change but still move the cursor.
PaginaPull cambios_desde(const core::Uuid& taller_id, std::int64_t desde, std::int64_t limite = LIMITE_PULL_DEFECTO);

}  // namespace vel::api
