// The nine schema steps of the synchronisation tables. Choice changes of the
// queue states (`muerto` in 0010) alter no column.
#include "vel_api/migrations/chain.h"

#include <string>
#include <vector>

#include "vel_api/migrations/tables.h"
#include "vel_core/migrations/operations.h"
#include "vel_core/migrations/schema.h"
#include "vel_domain/migrations/chain.h"

namespace vel::api::migrations {

namespace {

namespace mig = core::migrations;
namespace col = core::migrations::col;
using namespace tables;
using mig::add_column;
using mig::create_table;
using mig::Step;

// A string_view does not convert to std::string implicitly, so the table constants are copied
// explicitly.
std::string t(std::string_view table) { return std::string(table); }

// A plain index named as the record layer names it.
mig::IndexDef indice(std::string_view table, std::vector<std::string> columns) {
  // Takes column names, not field names: the device record's field `taller` is the column
  // `taller_id` here. Column order matters, because an index serves a query from its leftmost
  // column on: {taller_id, estado, creado_en} finds one workshop's entries in one state, sorted by
  // creation time.
  return mig::db_index(mig::index_name(table, columns, "idx"), columns);
}

// The columns both queues share after the key: workshop (indexed), state,
// attempts, last error.
mig::Column taller_id() { return col::uuid("taller_id").index(); }
// Ten characters hold the longest state, `pendiente`, which has nine; a longer new state would
// need a wider column.
mig::Column estado() { return col::text("estado", 10).def("pendiente"); }
// Unsigned 32-bit here but a signed 64-bit field in the record, so code that changes the count
// must keep it from going below zero.
mig::Column intentos() { return col::uint32("intentos").def(std::int64_t{0}); }
// Not nullable: an empty string stands for no error, also in a row inserted without a value.
mig::Column ultimo_error() { return col::long_text("ultimo_error").blank().def(""); }

}  // namespace

// The vector's order is the order of the chain, and later steps rely on tables made by earlier
// ones: 0002 creates the local state that 0003, 0005, 0006 and 0010 extend, 0004 the file queue
// that 0007 extends, and 0005 the device table that 0011 extends. A new step therefore goes at the
// end.
core::migrations::Chain api_chain() {
  std::vector<Step> steps;

  // The workshop is a plain uuid in these three tables, with no foreign key, so this step needs no
  // domain table and deleting a workshop cascades to none of them. The ledger's unique pair stops
  // a resent change from being recorded twice for one workshop, while its index on change_seq
  // serves reads in sequence order but does not itself forbid a repeated number.
  steps.emplace_back(
      "0001_initial",
      std::vector<mig::Op>{
          create_table(t(kTenantCursor),
                       {
                           col::uuid("taller_id").primary_key(),
                           col::int64("ultimo_seq").def(std::int64_t{0}),
                       }),
          create_table(t(kAppliedChange),
                       {
                           col::uuid_pk(),
                           taller_id(),
                           col::uuid("client_change_id"),
                           col::text("entidad", 80),
                           col::uuid("fila_id").null().blank(),
                           col::text("op", 8),
                           col::int64("change_seq"),
                           col::text("resultado", 20),
                           col::instant("aplicado_en"),
                       },
                       {
                           mig::unique_constraint("uniq_applied_change_por_tenant", {"taller_id", "client_change_id"}),
                           indice(kAppliedChange, {"taller_id", "change_seq"}),
                       }),
          // Queue states pendiente, enviado, error.
          create_table(t(kOutboxEntry),
                       {
                           col::uuid_pk(),
                           taller_id(),
                           col::text("entidad", 80),
                           col::text("op", 8).def("upsert"),
                           col::json("payload").blank().def("{}"),
                           estado(),
                           intentos(),
                           ultimo_error(),
                           col::instant("creado_en"),
                           col::instant("enviado_en").null().blank(),
                       },
                       {indice(kOutboxEntry, {"taller_id", "estado", "creado_en"})}),
      });

  // With the workshop as primary key there is at most one state row per workshop. A new row starts
  // at sequence 0, before any ledger entry has been dealt with.
  steps.emplace_back("0002_localsyncstate", std::vector<mig::Op>{
                                                create_table(t(kLocalSyncState),
                                                             {
                                                                 col::uuid("taller_id").primary_key(),
                                                                 col::int64("ultimo_pull_seq").def(std::int64_t{0}),
                                                                 col::instant("ultimo_sync_en").null().blank(),
                                                             }),
                                            });

  // The table may already hold rows, so an added column needs a default or must accept null. An
  // existing row comes out with no error, no attempt time and ok = false; the null time is what
  // tells "not tried yet" from "tried and failed".
  steps.emplace_back("0003_localsyncstate_ultimo_error_and_more",
                     std::vector<mig::Op>{
                         add_column(t(kLocalSyncState), col::text("ultimo_error", 300).blank().def("")),
                         add_column(t(kLocalSyncState), col::instant("ultimo_intento_en").null().blank()),
                         add_column(t(kLocalSyncState), col::boolean("ultimo_intento_ok").def(false)),
                     });

  // The unique pair ignores the state, so an entry already marked `enviado` still occupies its
  // key: queueing the same file again has to reuse that row, as a second insert would fail. The
  // same key under another workshop is a separate entry.
  steps.emplace_back(
      "0004_fileoutboxentry",
      std::vector<mig::Op>{
          create_table(t(kFileOutboxEntry),
                       {
                           col::uuid_pk(),
                           taller_id(),
                           col::text("key", 300),
                           estado(),
                           intentos(),
                           ultimo_error(),
                           col::instant("creado_en"),
                           col::instant("enviado_en").null().blank(),
                       },
                       {
                           mig::unique_constraint("uniq_file_outbox_por_tenant_key", {"taller_id", "key"}),
                           indice(kFileOutboxEntry, {"taller_id", "estado", "creado_en"}),
                       }),
      });

  // sync_token holds the protected form of a token of up to 128 characters
  // (vel_api/token_protegido.h), hence 255.
  steps.emplace_back(
      "0005_localsyncstate_sync_token_dispositivosync",
      std::vector<mig::Op>{
          add_column(t(kLocalSyncState), col::text("sync_token", 255).blank().def("")),
          create_table(t(kDispositivoSync),
                       {
                           col::uuid_pk(),
                           col::reference("taller", std::string(mig::kTallerTable), mig::OnDelete::cascade),
                           col::text("nombre", 80),
                           col::text("token_hash", 64).index(),
                           col::boolean("activo").def(true),
                           col::instant("ultimo_uso").null().blank(),
                           col::instant("creado_en"),
                       },
                       {indice(kDispositivoSync, {"taller_id", "activo"})}),
      },
      std::vector<mig::StepRef>{
          {std::string(domain::migrations::kApp), std::string(domain::migrations::kStepMensajeCliente)}});

  // Null means that no wait is set, so existing rows are not held back after this step runs.
  steps.emplace_back("0006_backoff_proximo_intento",
                     std::vector<mig::Op>{
                         add_column(t(kLocalSyncState), col::instant("proximo_intento_en").null().blank()),
                     });

  // Entries queued before this step get an empty label, which readers of the queue must be ready
  // to meet. The width is that of `entidad`, which also holds a model label.
  steps.emplace_back("0007_fileoutboxentry_etiqueta",
                     std::vector<mig::Op>{
                         add_column(t(kFileOutboxEntry), col::text("etiqueta", 80).blank().def("")),
                     });

  // Also the state `muerto` of both queues.
  steps.emplace_back("0010_localsyncstate_pull_intentos_and_more",
                     std::vector<mig::Op>{
                         add_column(t(kLocalSyncState), col::uint32("pull_intentos").def(std::int64_t{0})),
                         add_column(t(kLocalSyncState), col::int64("pull_seq_problematico").null().blank()),
                     });

  // Devices registered before this step start at 0, as if they had read nothing. That is the
  // cautious side for the purge of the ledger, which removes only rows that every active device
  // has read.
  steps.emplace_back("0011_dispositivosync_ultimo_pull_seq",
                     std::vector<mig::Op>{
                         add_column(t(kDispositivoSync), col::int64("ultimo_pull_seq").def(std::int64_t{0})),
                     });

  // The label travels with the steps because a dependency names a step by application and step
  // name, as 0005 does for the domain's step.
  return core::migrations::Chain{std::string(kApp), std::move(steps)};
}

// Builds a new chain on each call and hands it over, so the registry shares no state with other
// callers.
void register_api_chain(core::migrations::ChainRegistry& registry) { registry.add(api_chain()); }

// Kept apart from the function above so that a separate registry can be filled without touching
// the process-wide one.
void register_chain() { register_api_chain(core::migrations::registry()); }

}  // namespace vel::api::migrations
