/*
 * Maintenance commands for synchronisation, covering device creation, ledger pruning, ledger
 * re-annotation, revival of dead outbox entries and seeding of a pull cursor. Each setup function
 * binds the command line options to a shared struct and returns the runner that later reads it; a
 * refused request leaves as CommandError. Pruning and re-annotation work on the db_sync() alias.
 * Re-annotation and seeding form a pair: the first prints the cursor that the second stores on a
 * new desktop before it is linked.
 */
#include "vel_api/comandos.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vel_api/cambios.h"
#include "vel_api/captura.h"
#include "vel_api/models.h"
#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/orm/orm.h"
#include "vel_core/text.h"
#include "vel_core/uuid.h"
#include "vel_domain/models/taller.h"

namespace vel::api {

namespace {

namespace db = core::db;
using core::CommandError;
using core::CommandOutput;
using core::CommandRunner;
using core::Uuid;

// Ledger rows deleted per statement.
constexpr std::size_t kLotePoda = 1000;

// Surrounding blanks are tolerated, and the error quotes the text as typed. Where the option is
// optional, callers test for blank text first, since blank there means no filter rather than a bad
// id.
Uuid uuid_de_opcion(const std::string& texto) {
  const std::optional<Uuid> id = Uuid::parse_lenient(core::text::strip(texto));
  if (!id) throw CommandError("--taller-id no es un UUID válido: '" + texto + "'.");
  return *id;
}

std::string s(std::int64_t n) { return std::to_string(n); }

// ---------------------------------------------------------------------------
// crear_dispositivo_sync

struct OpcionesDispositivo {
  std::string nombre;
  std::string taller_nif;
};

// Ordering by creation and then id makes the choice repeatable even when two workshops share a
// creation stamp. With an empty NIF the oldest workshop of all is taken.
domain::Taller taller_por_nif(const std::string& nif) {
  const auto todos = domain::Taller::todos().order_by({"creado_en", "id"});
  if (!nif.empty()) {
    // The NIF is not unique among workshops: the oldest one holding it.
    if (auto t = todos.filter({{"nif", nif}}).first()) return std::move(*t);
    throw CommandError("No se encontró ningún taller con NIF '" + nif + "'.");
  }
  if (auto t = todos.first()) return std::move(*t);
  throw CommandError("No hay ningún taller en la base de datos. Ejecuta 'seed_demo' o crea un taller antes.");
}

CommandRunner setup_crear_dispositivo(CLI::App& app) {
  // The options live in a shared_ptr because CLI11 keeps references to them and fills them while
  // parsing, after this function has returned, and the runner reads them later still. A plain
  // local would dangle by then. The other setup functions follow the same pattern.
  auto o = std::make_shared<OpcionesDispositivo>();
  app.add_option("--nombre", o->nombre, "Nombre del equipo (p.ej. 'PC mostrador').")->required();
  app.add_option("--taller-nif", o->taller_nif, "NIF del taller. Si se omite, usa el primer taller existente.");
  return [o](CommandOutput& out) {
    const domain::Taller taller = taller_por_nif(core::text::strip(o->taller_nif));
    // The lambda runs on the spot, which lets the result be const while a ValidationError becomes
    // a CommandError; other exceptions pass through unchanged.
    const DispositivoSync::Creado creado = [&] {
      try {
        return DispositivoSync::crear(taller, o->nombre);
      } catch (const core::ValidationError& e) {
        throw CommandError(e.what());
      }
    }();
    out.success("Dispositivo creado: «" + creado.dispositivo.nombre.get() +
                "» | taller=" + taller.nombre_comercial.get());
    out.write("");
    out.write("TOKEN (cópialo ahora, NO se volverá a mostrar):");
    out.write(creado.token);
    out.write("");
    out.write("Pégalo en el escritorio (indicador de sync → «Pegar token») para que sincronice.");
  };
}

// ---------------------------------------------------------------------------
// purgar_applied_change

struct OpcionesPurga {
  std::string taller_id;
  bool dry_run = false;
};

// The lowest watermark among the workshop's active devices; 0 without any.
std::int64_t marca_de_agua(const Uuid& taller, const std::string& alias) {
  // The slowest active device decides: with active devices at 120 and 80 and an inactive one at
  // 10, the result is 80. One active device still at 0 holds the result at 0, which makes the
  // caller skip the workshop. With no active device the minimum is not an integer, and that also
  // gives 0.
  const orm::Value minimo = DispositivoSync::todos()
                                .using_(alias)
                                .filter({{"taller", taller}, {"activo", true}})
                                .min("ultimo_pull_seq");
  return minimo.is<std::int64_t>() ? minimo.as<std::int64_t>() : 0;
}

// Ids of the workshop's ledger rows up to the watermark that an applied
// ledger row of the same row supersedes.
std::vector<orm::Value> redundantes(const Uuid& taller, std::int64_t w, const std::string& alias) {
  // Dropping older entries loses nothing for a pull, because it answers each ledger row with the
  // current state of its row, so the newest applied entry is enough. Example with W=20: a row
  // applied at 5, 9 and 40 loses 5 and 9 and keeps 40, while a row applied only at 5 keeps it,
  // since 5 < 5 is false.
  const auto del_taller = AppliedChange::todos().using_(alias).filter({{"taller_id", taller}});
  std::unordered_map<std::string, std::int64_t> ultimo_aplicado;
  // The newest applied entry is sought over the whole ledger, not just up to the watermark, so an
  // entry above W can supersede one below it.
  for (const orm::GroupRow& g : del_taller.filter({{"resultado", std::string(ResultadoCambio::aplicado)},
                                                   {"fila_id__isnull", false}})
                                    .values({"fila_id"})
                                    .max("change_seq"))
    ultimo_aplicado[g.keys.at(0).as<Uuid>().str()] = g.value.as<std::int64_t>();

  std::vector<orm::Value> ids;
  // No filter on the result here: an entry that was not applied is pruned too once a later applied
  // one exists for its row. A row with no applied entry is missing from the map and keeps all of
  // its entries.
  for (const auto& fila : del_taller.filter({{"change_seq__lte", w}, {"fila_id__isnull", false}})
                              .values_list({"id", "fila_id", "change_seq"})) {
    const auto it = ultimo_aplicado.find(fila.at(1).as<Uuid>().str());
    if (it != ultimo_aplicado.end() && fila.at(2).as<std::int64_t>() < it->second) ids.push_back(fila.at(0));
  }
  return ids;
}

CommandRunner setup_purgar(CLI::App& app) {
  auto o = std::make_shared<OpcionesPurga>();
  app.add_option("--taller-id", o->taller_id,
                 "UUID del taller a compactar. Si se omite, se procesan TODOS los talleres.");
  app.add_flag("--dry-run", o->dry_run, "No borra nada: solo informa de cuántas anotaciones se podrían.");
  return [o](CommandOutput& out) {
    const std::string alias = db_sync();
    std::vector<Uuid> talleres;
    if (!core::text::strip(o->taller_id).empty()) {
      talleres.push_back(uuid_de_opcion(o->taller_id));
    } else {
      // Grouping by workshop serves to list each one once; the counts themselves are not used.
      for (const orm::GroupRow& g : AppliedChange::todos().using_(alias).values({"taller_id"}).count())
        talleres.push_back(g.keys.at(0).as<Uuid>());
    }
    std::int64_t total = 0;
    for (const Uuid& taller : talleres) {
      const std::int64_t w = marca_de_agua(taller, alias);
      // A watermark of 0 means there is no active device or one that has read nothing yet, so no
      // entry can be taken as read by all of them.
      if (w <= 0) {
        out.write("  taller " + taller.str() + ": sin marca de agua (W=0) → no se poda.");
        continue;
      }
      const std::vector<orm::Value> ids = redundantes(taller, w, alias);
      if (o->dry_run) {
        out.write("  taller " + taller.str() + ": W=" + s(w) + " → " + s(static_cast<std::int64_t>(ids.size())) +
                  " redundantes (dry-run, no se borra).");
        total += static_cast<std::int64_t>(ids.size());
        continue;
      }
      std::int64_t borrado = 0;
      // Each batch commits in its own transaction, so 2500 ids go as 1000, 1000 and 500, and a
      // failure in the third leaves the first two deleted. Running the command again picks up the
      // rest. Ledger rows appended meanwhile do not invalidate the ids already gathered, because a
      // higher sequence can only supersede more.
      for (std::size_t i = 0; i < ids.size(); i += kLotePoda) {
        const std::vector<orm::Value> lote(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kLotePoda)));
        borrado += db::atomic(alias, [&] {
          return AppliedChange::todos().using_(alias).filter({{"id__in", lote}}).delete_();
        });
      }
      out.write("  taller " + taller.str() + ": W=" + s(w) + " → " + s(borrado) + " podadas.");
      // In a real run the total adds up rows actually deleted; in a dry run it adds up the
      // candidates.
      total += borrado;
    }
    out.write(std::string(o->dry_run ? "Se podrían " : "Podadas ") + s(total) + " anotaciones de AppliedChange en " +
              s(static_cast<std::int64_t>(talleres.size())) + " taller(es).");
  };
}

// ---------------------------------------------------------------------------
// reanotar_taller

struct OpcionesReanotar {
  std::string taller_id;
  bool solo_faltantes = false;
  bool dry_run = false;
};

// Ids (as text) of the rows of that label with an applied ledger row.
std::unordered_set<std::string> anotadas(const Uuid& taller, const std::string& etiqueta, const std::string& alias) {
  // Entries that were not applied do not count, because the pull serves only applied ones: a row
  // that has nothing else is still invisible to a new device.
  std::unordered_set<std::string> ids;
  for (const auto& fila : AppliedChange::todos()
                              .using_(alias)
                              .filter({{"taller_id", taller},
                                       {"entidad", etiqueta},
                                       {"resultado", std::string(ResultadoCambio::aplicado)},
                                       {"fila_id__isnull", false}})
                              .values_list({"fila_id"}))
    ids.insert(fila.at(0).as<Uuid>().str());
  return ids;
}

CommandRunner setup_reanotar(CLI::App& app) {
  auto o = std::make_shared<OpcionesReanotar>();
  app.add_option("--taller-id", o->taller_id,
                 "UUID del taller a re-anotar (obligatorio: nunca se re-anota todo el parque).")
      ->required();
  app.add_flag("--solo-faltantes", o->solo_faltantes,
               "Anotar SOLO las filas vivas sin ninguna entrada APLICADA en el log (el agujero legado exacto). Por "
               "defecto se re-anotan TODAS las filas vivas.");
  app.add_flag("--dry-run", o->dry_run, "No escribe nada: solo informa de cuántas filas se anotarían por entidad.");
  return [o](CommandOutput& out) {
    const std::string alias = db_sync();
    const Uuid id = uuid_de_opcion(o->taller_id);
    // A soft-deleted workshop is treated as nonexistent, so it cannot be re-annotated.
    const auto taller =
        domain::Taller::todos().using_(alias).filter({{"pk", id}, {"borrado_en__isnull", true}}).first();
    if (!taller) throw CommandError("No existe un Taller con id " + id.str() + " en la BD '" + alias + "'.");
    // Must be read before anything is annotated, since every number taken afterwards is higher. If
    // the cursor stands at 340 and 12 rows are annotated with no other writer, they get 341 to
    // 352, and a device starting after 340 receives them all. Reading it at the end would give 352
    // and skip them.
    const std::int64_t previo = cursor_actual(id);

    std::int64_t total = 0;
    const bool saltar_taller = o->solo_faltantes && !anotadas(id, std::string(ETIQUETA_TALLER), alias).empty();
    if (!saltar_taller) {
      // The workshop goes first so that its sequence precedes those of the rows that refer to it.
      // It is written outside the per-model transactions below, so it stays annotated if a later
      // model fails.
      if (!o->dry_run) anotar_cambio_local_servidor(*taller, OpSync::upsert, alias);
      out.write("  " + std::string(ETIQUETA_TALLER) + ": 1");
      total = 1;
    }
    // Sequence numbers are handed out in this order and the pull follows them, so referenced types
    // reach a device before the types that point to them, except within a reference cycle.
    for (const orm::Meta* meta : modelos_en_orden_de_referencia()) {
      const std::string etiqueta = etiqueta_canonica(*meta);
      // Only live rows are read, so tombstones get no new entry. The type order ignores references
      // from a type to itself, which leaves creation order as the only order among rows of one
      // type.
      const auto filas = orm::QuerySet::todos(*meta)
                             .using_(alias)
                             .filter({{"taller", id}, {"borrado_en__isnull", true}})
                             .order_by({"creado_en", "id"})
                             .all();
      std::unordered_set<std::string> ya;
      if (o->solo_faltantes) ya = anotadas(id, etiqueta, alias);
      std::int64_t n = 0;
      // One transaction per model: a failure leaves whole models annotated.
      db::atomic(alias, [&] {
        for (const auto& fila : filas) {
          // The loop also runs in a dry run, with the same skips, so the number reported is the
          // one a real run would annotate on the same data.
          if (o->solo_faltantes && ya.contains(fila->pk_value().as<Uuid>().str())) continue;
          if (!o->dry_run) anotar_cambio_local_servidor(*fila, OpSync::upsert, alias);
          ++n;
        }
      });
      if (n != 0) out.write("  " + etiqueta + ": " + s(n));
      total += n;
    }
    out.write(std::string(o->dry_run ? "Se anotarían " : "Anotadas ") + s(total) + " filas del taller " + id.str() +
              " en el log del pull.");
    // The recommended cursor holds only after a full pass. With this flag, a row annotated earlier
    // at 12 gets no new entry, so a device starting at 340 would never receive it.
    if (o->solo_faltantes) {
      out.write(
          "  (--solo-faltantes: el cursor recomendado de abajo NO aplica; solo vale tras un pase COMPLETO, sin "
          "este flag.)");
    } else {
      out.write("  Cursor recomendado para un escritorio NUEVO (aún sin vincular): desde=" + s(previo) +
                " → `velmora-manage sembrar_cursor_pull --taller-id " + id.str() + " --desde " + s(previo) +
                "` ANTES de pegar el token.");
    }
  };
}

// ---------------------------------------------------------------------------
// reintentar_outbox_muertos

struct OpcionesReintentar {
  std::string entidad;
  std::string taller_id;
  bool dry_run = false;
};

CommandRunner setup_reintentar(CLI::App& app) {
  auto o = std::make_shared<OpcionesReintentar>();
  app.add_option("--entidad", o->entidad,
                 "Filtra por etiqueta de entidad, p.ej. 'vel_domain.PerfilUsuario'. Por defecto, todas.");
  app.add_option("--taller-id", o->taller_id,
                 "Filtra por taller (UUID). El escritorio solo tiene el suyo; por defecto, todos.");
  app.add_flag("--dry-run", o->dry_run, "No escribe nada: solo informa de cuántas entradas se reactivarían.");
  return [o](CommandOutput& out) {
    // The filters accumulate on one query, which serves the count and then the update, so a dry
    // run reports on the same selection that a real run changes.
    auto muertas = OutboxEntry::todos().filter({{"estado", std::string(EstadoOutbox::muerto)}});
    const std::string entidad = core::text::strip(o->entidad);
    if (!entidad.empty()) muertas = muertas.filter({{"entidad", entidad}});
    if (!core::text::strip(o->taller_id).empty())
      muertas = muertas.filter({{"taller_id", uuid_de_opcion(o->taller_id)}});
    const std::int64_t total = muertas.count();
    if (total == 0) {
      out.write("No hay entradas MUERTAS que casen los filtros.");
      return;
    }
    if (o->dry_run) {
      out.write("Se reactivarían " + s(total) + " entrada(s) muerta(s) (dry-run).");
      return;
    }
    // The attempt counter and last error are cleared along with the state, so a revived entry does
    // not carry its old failures. The message uses the number returned by the update, as the
    // earlier count may be out of date by then.
    const std::int64_t actualizadas = muertas.update({{"estado", std::string(EstadoOutbox::pendiente)},
                                                      {"intentos", std::int64_t{0}},
                                                      {"ultimo_error", std::string()}});
    out.write("Reactivadas " + s(actualizadas) +
              " entrada(s) muerta(s) → pendiente. La próxima pasada del worker las reintentará.");
  };
}

// ---------------------------------------------------------------------------
// sembrar_cursor_pull

struct OpcionesSembrar {
  std::string taller_id;
  std::int64_t desde = 0;
  bool dry_run = false;
};

CommandRunner setup_sembrar(CLI::App& app) {
  auto o = std::make_shared<OpcionesSembrar>();
  app.add_option("--taller-id", o->taller_id,
                 "UUID del taller (el DEL CLOUD, el mismo que devuelve `GET /sync/quien-soy`).")
      ->required();
  app.add_option("--desde", o->desde, "Cursor a sembrar (el `desde` que imprimió `reanotar_taller` en el cloud).")
      ->required();
  app.add_flag("--dry-run", o->dry_run, "No escribe nada: solo informa de lo que haría.");
  return [o](CommandOutput& out) {
    const Uuid id = uuid_de_opcion(o->taller_id);
    if (o->desde < 0) throw CommandError("--desde no puede ser negativo.");
    // A live local workshop stops the command before the cursor is touched. A cursor moved forward
    // on a desktop that already has data would skip changes it has not pulled, among them
    // deletions, which re-annotation does not repeat.
    if (domain::Taller::todos().filter({{"pk", id}, {"borrado_en__isnull", true}}).exists())
      throw CommandError("Ya existe un Taller local " + id.str() +
                         ": este escritorio NO es virgen. Sembrar el cursor aquí podría perder datos (tombstones no "
                         "re-anotados); abortado.");
    std::optional<LocalSyncState> estado = LocalSyncState::todos().filter({{"taller_id", id}}).first();
    const std::int64_t actual = estado ? estado->ultimo_pull_seq.get() : 0;
    // The cursor never moves back. With 200 stored, --desde 150 leaves 200 and ends below with
    // nothing to do, while --desde 340 stores 340.
    const std::int64_t nuevo = std::max(actual, o->desde);
    // The stored state must exist for this exit: with none and --desde 0, both values are 0 but
    // the row is still created.
    if (estado && nuevo == actual) {
      out.write("Ya hay un cursor sembrado (" + s(actual) + ") >= " + s(o->desde) + ": nada que hacer.");
      return;
    }
    const std::string destino = "LocalSyncState(taller_id=" + id.str() + ").ultimo_pull_seq=" + s(nuevo);
    if (o->dry_run) {
      out.write("Se sembraría " + destino + " (actual: " + (estado ? s(actual) : std::string("—")) + ").");
      return;
    }
    if (!estado) {
      estado.emplace();
      estado->taller_id = id;
    }
    estado->ultimo_pull_seq = nuevo;
    estado->save();
    out.write("Sembrado: " + destino + ". Pega ahora el token en Configuración → Sincronización.");
  };
}

}  // namespace

// Sorts the types in passes, each placing those whose referenced types were placed in earlier
// passes. If B refers to A and C refers to B, the passes give A, then B, then C. Starting from
// label order makes the result the same on each run, whatever order the registry uses. The
// workshop record is excluded, so callers must handle it themselves.
std::vector<const orm::Meta*> modelos_en_orden_de_referencia() {
  std::vector<const orm::Meta*> pendientes;
  for (const orm::Meta* m : orm::Registry::all())
    if (en_conjunto_sincronizado(*m) && !es_taller(etiqueta_canonica(*m))) pendientes.push_back(m);
  std::sort(pendientes.begin(), pendientes.end(),
            [](const orm::Meta* a, const orm::Meta* b) { return etiqueta_canonica(*a) < etiqueta_canonica(*b); });
  const std::set<const orm::Meta*> conjunto(pendientes.begin(), pendientes.end());
  std::map<const orm::Meta*, std::set<const orm::Meta*>> padres;
  for (const orm::Meta* m : pendientes) {
    for (const orm::FieldInfo& f : m->fields) {
      if (!f.is_ref()) continue;
      const orm::Meta* destino = nullptr;
      try {
        destino = &f.target();
      } catch (const std::out_of_range&) {
        continue;  // a target that is not registered is outside the set
      }
      // A reference to its own type is ignored, or the type would wait for itself and look like a
      // cycle. Targets outside the set are ignored too, as they would never be placed.
      if (destino != m && conjunto.contains(destino)) padres[m].insert(destino);
    }
  }
  std::vector<const orm::Meta*> orden;
  std::set<const orm::Meta*> colocados;
  while (!pendientes.empty()) {
    std::vector<const orm::Meta*> paso, resto;
    for (const orm::Meta* m : pendientes) {
      // Indexing creates an empty set for a type without references, which all_of accepts, so such
      // types are placed in the first pass.
      const auto& suyos = padres[m];
      const bool listo = std::all_of(suyos.begin(), suyos.end(), [&](const orm::Meta* p) { return colocados.contains(p); });
      (listo ? paso : resto).push_back(m);
    }
    // An empty pass means that the remaining types wait on each other. The remainder can also hold
    // types outside the cycle that merely refer to it, and these follow label order as well. This
    // exit keeps the loop finite, since every other pass shrinks the pending list.
    if (paso.empty()) {
      orden.insert(orden.end(), resto.begin(), resto.end());  // a cycle: label order
      break;
    }
    for (const orm::Meta* m : paso) {
      orden.push_back(m);
      colocados.insert(m);
    }
    pendientes = std::move(resto);
  }
  return orden;
}

// The runner of reanotar_taller prints a ready-made sembrar_cursor_pull command line with its
// options, so renaming that command or its options means changing that text too.
void register_sync_commands(core::CommandRegistry& registry) {
  registry.add({"crear_dispositivo_sync",
                "Crea un dispositivo de sincronización (token de /sync/) e imprime el token una vez.",
                setup_crear_dispositivo});
  registry.add({"purgar_applied_change",
                "Compacta el libro AppliedChange (retención M5): poda anotaciones redundantes y leídas.",
                setup_purgar});
  registry.add({"reanotar_taller",
                "Re-anota en el log del pull (AppliedChange) las filas vivas de un taller, padres antes que hijas: "
                "cura los agujeros de filas legadas sin entrada (dispositivos nuevos).",
                setup_reanotar});
  registry.add({"reintentar_outbox_muertos",
                "Repone a 'pendiente' las OutboxEntry en cuarentena (MUERTO) para que el worker reintente.",
                setup_reintentar});
  registry.add({"sembrar_cursor_pull",
                "Siembra LocalSyncState.ultimo_pull_seq para un tenant AÚN virgen (cero Talleres locales), a partir "
                "del cursor recomendado por `reanotar_taller` (pase completo).",
                setup_sembrar});
}

}  // namespace vel::api
