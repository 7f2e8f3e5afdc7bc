#include "vel_api/aplicar.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "vel_api/cambios.h"
#include "vel_api/models.h"
#include "vel_api/supresion.h"
#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/orm/convert.h"
#include "vel_domain/models/base.h"
#include "vel_domain/models/factura.h"
#include "vel_domain/models/perfil.h"
#include "vel_domain/models/taller.h"
#include "vel_domain/services/identidad.h"

namespace vel::api {

namespace {

namespace db = core::db;
using core::Instant;
using core::Uuid;
using nlohmann::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = core::log::get("vel.sync.apply");
  return lg;
}

template <std::size_t N>
bool contiene(const std::array<std::string_view, N>& lista, std::string_view valor) {
  return std::find(lista.begin(), lista.end(), valor) != lista.end();
}

// Thrown inside a change's savepoint to undo it: the change would alter a
// frozen fiscal row. Not a std::exception, so no handler of data errors takes it.
struct RechazoInmutable {};

// Called inside a catch block: the message of a data error (what a bad
// payload raises: integrity and data errors of the database, validation and
// value errors, type errors of the JSON); any other error is thrown on.
std::string mensaje_error_de_datos() {
  try {
    throw;
  } catch (const core::ValidationError& e) {
    return e.what();
  } catch (const core::DomainError& e) {
    return e.what();
  } catch (const db::IntegrityError& e) {
    return e.what();
  } catch (const db::DataError& e) {
    return e.what();
  } catch (const json::exception& e) {
    return e.what();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return {};  // not reached: every other error was thrown on
}

// ---------------------------------------------------------------- the change as received

struct Cambio {
  std::string client_change_id;  // as sent
  std::string entidad;           // as sent
  std::string op;
  json payload;
};

// The members of a change with their defaults (entidad "", op upsert,
// payload {}). ValidationError when the change is malformed.
Cambio leer_cambio(const json& cambio) {
  if (!cambio.is_object()) throw core::ValidationError("El cambio no es un objeto JSON.");
  Cambio c;
  const json& id = cambio.contains("client_change_id") ? cambio.at("client_change_id") : json();
  if (id.is_string()) c.client_change_id = id.get<std::string>();
  const json& entidad = cambio.contains("entidad") ? cambio.at("entidad") : json();
  if (!entidad.is_null() && !entidad.is_string()) throw core::ValidationError("entidad", "La entidad no es un texto.");
  if (entidad.is_string()) c.entidad = entidad.get<std::string>();
  const json& op = cambio.contains("op") ? cambio.at("op") : json();
  c.op = op.is_null() ? std::string(OpSync::upsert) : op.is_string() ? op.get<std::string>() : std::string();
  if (c.op != OpSync::upsert && c.op != OpSync::delete_)
    throw core::ValidationError("op", "Operación no válida: debe ser 'upsert' o 'delete'.");
  c.payload = cambio.contains("payload") ? cambio.at("payload") : json();
  if (c.payload.is_null()) c.payload = json::object();
  if (!c.payload.is_object()) throw core::ValidationError("payload", "El payload no es un objeto JSON.");
  return c;
}

// The label and op of a change that may be malformed, for its verdict.
std::string entidad_enviada(const json& cambio) {
  if (cambio.is_object() && cambio.contains("entidad") && cambio.at("entidad").is_string())
    return cambio.at("entidad").get<std::string>();
  return {};
}

std::string id_enviado(const json& cambio) {
  if (cambio.is_object() && cambio.contains("client_change_id") && cambio.at("client_change_id").is_string())
    return cambio.at("client_change_id").get<std::string>();
  return {};
}

// The workshop of the transport replaces whatever the payload names.
void reescribir_payload(json& payload, const Uuid& taller_id) {
  for (std::string_view clave : CLAVES_PROTEGIDAS) payload.erase(std::string(clave));
  payload["taller_id"] = taller_id.str();
}

// ---------------------------------------------------------------- rows

// Where a change is applied: its record type, the workshop and the alias.
struct Destino {
  const orm::Meta& meta;
  Uuid taller;
  std::string alias;

  const std::string& etiqueta() const { return meta.label; }
};

Uuid id_de(const json& payload) {
  const json& id = payload.contains("id") ? payload.at("id") : json();
  const std::optional<Uuid> u = id.is_string() ? Uuid::parse(id.get<std::string>()) : std::nullopt;
  if (!u) throw core::ValidationError("id", "Falta el id de la fila o no es un UUID válido.");
  return *u;
}

// The payload's version_fila: missing, null or empty text count as 0.
std::int64_t version_entrante(const json& payload) {
  const json& v = payload.contains("version_fila") ? payload.at("version_fila") : json();
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const std::string& texto = v.get_ref<const std::string&>();
    std::size_t usado = 0;
    try {
      const long long n = std::stoll(texto, &usado);
      if (usado == texto.size()) return n;
    } catch (const std::logic_error&) {
    }
  }
  throw core::ValidationError("version_fila", "version_fila no es un número entero.");
}

std::int64_t version_de(const orm::Record& fila) { return fila.get_value("version_fila").as<std::int64_t>(); }

// The row with that id in the change's workshop, tombstones included; a row
// of another workshop is never seen.
std::unique_ptr<orm::Record> fila_existente(const Destino& d, const Uuid& id) {
  return orm::QuerySet::todos(d.meta).using_(d.alias).filter({{"pk", id}, {"taller", d.taller}}).first();
}

bool linea_congelada(const Destino& d, const orm::Record* existente) {
  return existente != nullptr && d.etiqueta() == ETIQUETA_LINEA && !existente->get_value("factura").is_null();
}

// Whether a field travels between nodes (the inverse of the row snapshot's
// choice); the others hold node-local data.
bool viaja(const orm::FieldInfo& f) { return f.spec.is_sync && (!f.is_ref() || referencia_sincronizada(f)); }

// Every reference that travels must name a row that already exists here
// and belongs to the workshop (tombstones count). Checked before writing:
// SQLite checks the foreign keys of nested savepoints only at the outermost
// commit, where one missing parent would fail the whole page.
void comprobar_referencias(const Destino& d, const orm::Record& fila, const Uuid& id) {
  for (const orm::FieldInfo& f : d.meta.fields) {
    if (!f.is_ref() || !referencia_sincronizada(f)) continue;
    const orm::Value v = fila.get_value(f.name);
    if (v.is_null()) continue;
    const Uuid& ref = v.as<Uuid>();
    const orm::Meta& destino = f.target();
    bool existe = false;
    if (es_taller(destino.label)) {
      existe = ref == d.taller && orm::QuerySet::todos(destino).using_(d.alias).filter({{"pk", ref}}).exists();
    } else if (&destino == &d.meta && ref == id) {
      existe = true;  // the row itself
    } else {
      existe = orm::QuerySet::todos(destino).using_(d.alias).filter({{"pk", ref}, {"taller", d.taller}}).exists();
    }
    if (!existe)
      throw db::DataError(d.etiqueta() + "." + f.name + ": la fila referenciada no existe todavía en '" + d.alias +
                          "' (dependencia aún no sincronizada).");
  }
}

// Generic upsert: a new record at its defaults takes the payload's values
// (by field name or by a reference's "_id" name; other members ignored) and
// is written raw, as an insert or as an update of every column. Fields that
// never travel keep the stored row's values.
std::unique_ptr<orm::Record> fila_de_payload(const Destino& d, const json& payload, const Uuid& id,
                                             const orm::Record* existente) {
  std::unique_ptr<orm::Record> fila = d.meta.make();
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it.key() == "pk") continue;
    const orm::FieldInfo* f = d.meta.find(it.key());
    if (f == nullptr || !viaja(*f)) continue;
    fila->field_from_json(*f, it.value());
  }
  fila->set_value("id", id);
  fila->set_value("taller", d.taller);
  if (existente != nullptr) {
    for (const orm::FieldInfo& f : d.meta.fields)
      if (!viaja(f)) fila->set_value(f.name, existente->get_value(f.name));
  }
  return fila;
}

// Two states of one row at the same version: the one with the later update
// stamp wins, then the one whose snapshot text sorts higher. Every node
// compares the same two states the same way, so all of them keep the same
// one whichever arrived first. A payload without a stamp never wins a tie.
bool gana_empate(const json& payload, const orm::Record& entrante, const orm::Record& guardado) {
  if (!payload.contains("actualizado_en") || payload.at("actualizado_en").is_null()) return false;
  const Instant sello_entrante = entrante.get_value("actualizado_en").as<Instant>();
  const Instant sello_guardado = guardado.get_value("actualizado_en").as<Instant>();
  if (sello_entrante != sello_guardado) return sello_entrante > sello_guardado;
  return serializar_fila(entrante).dump() > serializar_fila(guardado).dump();
}

// The same rule for an issued invoice, over its mutable fields: a
// cancellation wins a tie (it is never undone, so every node must take it),
// then the later stamp, then the text of the mutable fields.
bool gana_empate_factura(const json& payload, const orm::Record& entrante, const orm::Record& guardada) {
  if (!payload.contains("actualizado_en") || payload.at("actualizado_en").is_null()) return false;
  const auto anulada = [](const orm::Record& f) {
    return f.get_value("estado") == orm::Value(std::string(domain::EstadoFactura::ANULADA));
  };
  if (anulada(entrante) != anulada(guardada)) return anulada(entrante);
  const Instant sello_entrante = entrante.get_value("actualizado_en").as<Instant>();
  const Instant sello_guardado = guardada.get_value("actualizado_en").as<Instant>();
  if (sello_entrante != sello_guardado) return sello_entrante > sello_guardado;
  const auto texto = [](const orm::Record& f) {
    json mutables = json::object();
    for (std::string_view nombre : domain::CAMPOS_FACTURA_MUTABLES) {
      if (nombre == "version_fila" || nombre == "actualizado_en") continue;
      mutables[std::string(nombre)] = f.field_to_json(f.meta().field(nombre));
    }
    return mutables.dump();
  };
  return texto(entrante) > texto(guardada);
}

std::string_view upsert_generico(const Destino& d, const json& payload) {
  const Uuid id = id_de(payload);
  const std::int64_t version = version_entrante(payload);
  const std::unique_ptr<orm::Record> existente = fila_existente(d, id);
  if (linea_congelada(d, existente.get())) return ResultadoCambio::rechazado_inmutable;
  if (existente && version_de(*existente) > version) return ResultadoCambio::conflicto_lww;

  const std::unique_ptr<orm::Record> fila = fila_de_payload(d, payload, id, existente.get());
  if (existente && version_de(*existente) == version && !gana_empate(payload, *fila, *existente))
    return ResultadoCambio::conflicto_lww;
  comprobar_referencias(d, *fila, id);
  // save_raw upserts by key: a row with this id in another workshop must
  // clash as an insert would, never be taken over.
  if (!existente && orm::QuerySet::todos(d.meta).using_(d.alias).filter({{"pk", id}}).exists())
    throw db::IntegrityError("", "", d.etiqueta() + ": el id " + id.str() + " ya existe en otro taller.",
                             db::IntegrityError::Kind::unique, "");
  fila->save_raw({.using_ = d.alias});
  return ResultadoCambio::aplicado;
}

// Tombstone: only borrado_en and version_fila are written.
std::string_view tombstone(const Destino& d, const json& payload) {
  const Uuid id = id_de(payload);
  const std::int64_t version = version_entrante(payload);
  const std::unique_ptr<orm::Record> existente = fila_existente(d, id);
  if (!existente) return ResultadoCambio::aplicado;
  if (linea_congelada(d, existente.get())) return ResultadoCambio::rechazado_inmutable;
  if (version_de(*existente) > version) return ResultadoCambio::conflicto_lww;
  const json& borrado = payload.contains("borrado_en") ? payload.at("borrado_en") : json();
  if (version_de(*existente) == version) {
    // A tie against a live row is broken as for an upsert, by the state
    // the deleting node held. Two tombstones of one version (two nodes
    // deleted the row independently): every node keeps the later stamp,
    // then the later deletion time, so all end with the same tombstone.
    json estado = payload;
    if (borrado.is_null()) estado["borrado_en"] = Instant::now().snapshot_text();
    const std::unique_ptr<orm::Record> entrante = fila_de_payload(d, estado, id, existente.get());
    if (!existente->get_value("borrado_en").is_null()) {
      if (!payload.contains("actualizado_en") || payload.at("actualizado_en").is_null() || borrado.is_null())
        return ResultadoCambio::conflicto_lww;
      const auto instante = [](const orm::Record& r, const char* campo) { return r.get_value(campo).as<Instant>(); };
      const Instant sello_entrante = instante(*entrante, "actualizado_en");
      const Instant sello_guardado = instante(*existente, "actualizado_en");
      const bool gana = sello_entrante != sello_guardado
                            ? sello_entrante > sello_guardado
                            : instante(*entrante, "borrado_en") > instante(*existente, "borrado_en");
      if (!gana) return ResultadoCambio::conflicto_lww;
    } else if (!gana_empate(payload, *entrante, *existente)) {
      return ResultadoCambio::conflicto_lww;
    }
  }
  if (borrado.is_null())
    existente->set_value("borrado_en", Instant::now());
  else
    existente->field_from_json(d.meta.field("borrado_en"), borrado);
  existente->set_value("version_fila", version);
  std::vector<std::string> campos{"borrado_en", "version_fila"};
  // The deleting node's stamp goes with the tombstone, so later ties are
  // judged on the same stamp everywhere.
  if (payload.contains("actualizado_en") && payload.at("actualizado_en").is_string()) {
    existente->field_from_json(d.meta.field("actualizado_en"), payload.at("actualizado_en"));
    campos.emplace_back("actualizado_en");
  }
  existente->save_raw({.update_fields = campos, .using_ = d.alias});
  return ResultadoCambio::aplicado;
}

// The issued invoice: its first copy is inserted; afterwards only the
// mutable business fields change, the state only towards anulada.
std::string_view nucleo_inmutable(const Destino& d, json payload) {
  const Uuid id = id_de(payload);
  const std::unique_ptr<orm::Record> existente = fila_existente(d, id);
  if (!existente) {
    payload.erase("borrado_en");  // an invoice never arrives tombstoned
    return upsert_generico(d, payload);
  }
  const std::int64_t version = version_entrante(payload);
  if (version < version_de(*existente)) return ResultadoCambio::conflicto_lww;
  if (version == version_de(*existente) &&
      !gana_empate_factura(payload, *fila_de_payload(d, payload, id, existente.get()), *existente))
    return ResultadoCambio::conflicto_lww;
  std::vector<std::string> tomados;
  for (std::string_view nombre : domain::CAMPOS_FACTURA_MUTABLES) {
    if (nombre == "version_fila" || nombre == "actualizado_en") continue;
    const std::string clave(nombre);
    if (!payload.contains(clave)) continue;
    const json& valor = payload.at(clave);
    if (nombre == "estado" && valor != json(std::string(domain::EstadoFactura::ANULADA))) continue;
    existente->field_from_json(d.meta.field(nombre), valor);
    tomados.push_back(clave);
  }
  if (tomados.empty()) return ResultadoCambio::conflicto_lww;
  existente->set_value("version_fila", version);
  tomados.emplace_back("version_fila");
  if (payload.contains("actualizado_en") && !payload.at("actualizado_en").is_null()) {
    existente->field_from_json(d.meta.field("actualizado_en"), payload.at("actualizado_en"));
    tomados.emplace_back("actualizado_en");
  }
  existente->save_raw({.update_fields = tomados, .using_ = d.alias});
  return ResultadoCambio::aplicado;
}

// A new numbered row whose number another row of the workshop already holds
// takes the highest number plus one, and a version one higher so that the
// new number wins on every node, the sender's included.
void renumerar(const Destino& d, json& payload) {
  if (!contiene(ETIQUETAS_RENUMERABLES, d.etiqueta())) return;
  if (!payload.contains("numero") || payload.at("numero").is_null()) return;
  if (fila_existente(d, id_de(payload))) return;
  const orm::Value numero = orm::convert::from_json(d.meta.field("numero"), payload.at("numero"));
  const orm::QuerySet del_taller = orm::QuerySet::todos(d.meta).using_(d.alias).filter({{"taller", d.taller}});
  if (!del_taller.filter({{"numero", numero}}).exists()) return;
  const orm::Value maximo = del_taller.max("numero");
  const std::int64_t siguiente = (maximo.is<std::int64_t>() ? maximo.as<std::int64_t>() : 0) + 1;
  const std::int64_t version = version_entrante(payload);
  payload["numero"] = std::to_string(siguiente);
  payload["version_fila"] = std::to_string(version + 1);
}

// An edit of a numbered row the cloud has renumbered still carries the
// number its node gave it: while another row of the workshop holds that
// number, the stored (renumbered) one stays, so the edit is applied instead
// of failing on the number's unique index.
void conservar_numero(const Destino& d, json& payload) {
  if (!contiene(ETIQUETAS_RENUMERABLES, d.etiqueta())) return;
  if (!payload.contains("numero") || payload.at("numero").is_null()) return;
  const Uuid id = id_de(payload);
  const std::unique_ptr<orm::Record> existente = fila_existente(d, id);
  if (!existente) return;
  const orm::FieldInfo& f = d.meta.field("numero");
  const orm::Value numero = orm::convert::from_json(f, payload.at("numero"));
  if (numero == existente->get_value("numero")) return;
  const bool ocupado = orm::QuerySet::todos(d.meta)
                           .using_(d.alias)
                           .filter({{"taller", d.taller}, {"numero", numero}})
                           .exclude({{"pk", id}})
                           .exists();
  if (ocupado) payload[f.attname] = existente->field_to_json(f);
}

// The desktop takes the cloud's number of a numbered row whose pulled copy
// lost the tie against its own at the same version: the cloud renumbered
// it, and the desktop's later edits then carry the cloud's number. A number
// held here by another row is left for a later pull (logged).
void adoptar_numero(const Destino& d, const json& payload) {
  if (!contiene(ETIQUETAS_RENUMERABLES, d.etiqueta())) return;
  if (!payload.contains("numero") || payload.at("numero").is_null()) return;
  const std::unique_ptr<orm::Record> existente = fila_existente(d, id_de(payload));
  if (!existente || version_de(*existente) != version_entrante(payload)) return;
  const orm::FieldInfo& f = d.meta.field("numero");
  const orm::Value numero = orm::convert::from_json(f, payload.at("numero"));
  if (numero == existente->get_value("numero")) return;
  try {
    db::Atomic punto(d.alias);
    existente->set_value("numero", numero);
    existente->save_raw({.update_fields = {"numero"}, .using_ = d.alias});
  } catch (const db::IntegrityError& e) {
    logger()->warn("No se pudo adoptar el número {} de {} {}: {}", payload.at("numero").dump(), d.etiqueta(),
                   existente->pk_value().as<Uuid>().str(), e.what());
  }
}

// A pulled numbered row whose number another row of this desktop holds:
// the cloud gives each number to one row only, so the local holder is one of
// this desktop's own rows that the cloud has renumbered (further on in the
// ledger) or will renumber once pushed. It moves here to the next free
// number, without a new version, so the pulled row lands now; the local row
// takes the cloud's number when its own copy arrives.
void apartar_numero(const Destino& d, const json& payload) {
  if (!contiene(ETIQUETAS_RENUMERABLES, d.etiqueta())) return;
  if (!payload.contains("numero") || payload.at("numero").is_null()) return;
  const orm::FieldInfo& f = d.meta.field("numero");
  const orm::Value numero = orm::convert::from_json(f, payload.at("numero"));
  const orm::QuerySet del_taller = orm::QuerySet::todos(d.meta).using_(d.alias).filter({{"taller", d.taller}});
  const std::unique_ptr<orm::Record> ocupante =
      del_taller.filter({{"numero", numero}}).exclude({{"pk", id_de(payload)}}).first();
  if (!ocupante) return;
  const orm::Value maximo = del_taller.max("numero");
  ocupante->set_value("numero", (maximo.is<std::int64_t>() ? maximo.as<std::int64_t>() : 0) + 1);
  ocupante->save_raw({.update_fields = {"numero"}, .using_ = d.alias});
  logger()->info("{} {} deja el número {} a la fila recibida del cloud", d.etiqueta(),
                 ocupante->pk_value().as<Uuid>().str(), payload.at("numero").dump());
}

// What the customer set in the portal stays as stored.
void particion_consentimiento(const Destino& d, json& payload) {
  if (d.etiqueta() != ETIQUETA_CLIENTE) return;
  const std::unique_ptr<orm::Record> existente = fila_existente(d, id_de(payload));
  if (!existente) return;
  for (std::string_view nombre : FIELD_PARTITION_PORTAL) {
    const orm::FieldInfo& f = d.meta.field(nombre);
    payload[f.attname] = existente->field_to_json(f);
  }
}

// Each node keeps its own login user per profile, made from the synced
// hash, active flag and tombstone. A failure is logged and ignored: the
// profile is written and its next change tries again.
void paso_usuario(const Destino& d, const json& payload) {
  if (d.etiqueta() != domain::PerfilUsuario::model_meta().label) return;
  try {
    db::Atomic punto(d.alias);
    auto perfil = domain::PerfilUsuario::todos().using_(d.alias).filter({{"pk", id_de(payload)}}).first();
    if (perfil) domain::services::sincronizar_user_desde_perfil(*perfil);
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "No se pudo sincronizar el usuario del perfil", e);
  }
}

void registrar_error(const std::string& id, const std::string& entidad, const std::string& mensaje) {
  logger()->warn("Cambio {} ({}) no aplicado: {}", id, entidad, mensaje);
}

ResultadoPorCambio resultado(std::string id, std::string entidad, std::string_view veredicto,
                             std::optional<std::int64_t> seq = std::nullopt, std::string_view detalle = {}) {
  return {.client_change_id = std::move(id),
          .entidad = std::move(entidad),
          .resultado = std::string(veredicto),
          .change_seq = seq,
          .detalle = std::string(detalle)};
}

std::optional<AppliedChange> registrado(const Uuid& taller_id, const Uuid& client_change_id, const std::string& alias) {
  return AppliedChange::todos()
      .using_(alias)
      .filter({{"taller_id", taller_id}, {"client_change_id", client_change_id}})
      .first();
}

std::int64_t anotar_en_ledger(const Uuid& taller_id, const Uuid& client_change_id, const std::string& entidad,
                              const Uuid& fila_id, std::string_view op, std::string_view veredicto,
                              const std::string& alias) {
  AppliedChange fila;
  fila.taller_id = taller_id;
  fila.client_change_id = client_change_id;
  fila.entidad = entidad;
  fila.fila_id = fila_id;
  fila.op = std::string(op);
  fila.change_seq = siguiente_seq_en(taller_id, alias);
  fila.resultado = std::string(veredicto);
  fila.save({.using_ = alias});
  return fila.change_seq.get();
}

// After a data error: a concurrent delivery of the same change may have won
// the ledger's unique constraint meanwhile.
ResultadoPorCambio tras_error(const Uuid& taller_id, const Uuid& client_change_id, const std::string& entidad,
                              const std::string& alias, std::string_view detalle) {
  if (const auto previo = registrado(taller_id, client_change_id, alias))
    return resultado(client_change_id.str(), previo->entidad.get(), ResultadoCambio::idempotente,
                     previo->change_seq.get(), DETALLE_REENVIO_CONCURRENTE);
  return resultado(client_change_id.str(), entidad, ResultadoCambio::rechazado_error, std::nullopt, detalle);
}

}  // namespace

// ---------------------------------------------------------------- public

nlohmann::json ResultadoPorCambio::to_json() const {
  return {{"client_change_id", client_change_id},
          {"entidad", entidad},
          {"resultado", resultado},
          {"change_seq", change_seq ? json(*change_seq) : json(nullptr)},
          {"detalle", detalle}};
}

bool op_es_aplicable(std::string_view op) { return op != OpSync::delete_; }

std::string db_local() { return db::alias_for(domain::Taller::model_meta().label, db::Operation::write); }

std::string aplicar_taller(const json& payload, const Uuid& taller_id, std::string_view using_, bool crear_si_falta) {
  const std::string alias = using_.empty() ? db_local() : std::string(using_);
  if (!payload.is_object()) throw core::ValidationError("El payload del taller no es un objeto JSON.");
  const orm::Meta& meta = domain::Taller::model_meta();
  std::optional<domain::Taller> taller = domain::Taller::objects().using_(alias).filter({{"pk", taller_id}}).first();

  const bool con_sello = payload.contains("actualizado_en") && !payload.at("actualizado_en").is_null();
  const std::optional<Instant> sello = con_sello && payload.at("actualizado_en").is_string()
                                           ? Instant::parse_iso(payload.at("actualizado_en").get<std::string>())
                                           : std::nullopt;
  auto tomar = [&](domain::Taller& t) {
    std::vector<std::string> tomados;
    for (std::string_view nombre : CAMPOS_TALLER) {
      const std::string clave(nombre);
      if (!payload.contains(clave)) continue;
      const json& valor = payload.at(clave);
      if (valor.is_null() && !contiene(CAMPOS_TALLER_NULABLES, nombre)) continue;
      t.field_from_json(meta.field(nombre), valor);
      tomados.push_back(clave);
    }
    return tomados;
  };

  if (!taller) {
    if (!crear_si_falta) return std::string(ResultadoCambio::aplicado);
    domain::Taller nuevo;
    nuevo.id = taller_id;
    tomar(nuevo);
    nuevo.actualizado_en = sello.value_or(domain::marca_temporal_monotona());
    // Inserted, never laid over a tombstoned record with that id.
    if (domain::Taller::todos().using_(alias).filter({{"pk", taller_id}}).exists())
      throw db::IntegrityError("", "", "El taller " + taller_id.str() + " existe como borrado.",
                               db::IntegrityError::Kind::unique, "");
    nuevo.save_raw({.using_ = alias});
    return std::string(ResultadoCambio::aplicado);
  }

  if (sello && taller->actualizado_en.get() >= *sello) return std::string(ResultadoCambio::conflicto_lww);
  std::vector<std::string> tomados = tomar(*taller);
  if (tomados.empty()) return std::string(ResultadoCambio::aplicado);
  if (!con_sello) {
    taller->actualizado_en = domain::marca_temporal_monotona();
    tomados.emplace_back("actualizado_en");
  } else if (sello) {
    taller->actualizado_en = *sello;
    tomados.emplace_back("actualizado_en");
  }  // a stamp that does not parse leaves the stored one
  taller->save_raw({.update_fields = tomados, .using_ = alias});
  return std::string(ResultadoCambio::aplicado);
}

std::vector<ResultadoPorCambio> aplicar_lote(const json& cambios, const Uuid& taller_id) {
  if (!cambios.is_array()) throw std::invalid_argument("Se esperaba una lista de cambios.");
  SuprimirOutbox suprimido;
  return db::atomic(db_sync(), [&] {
    // The cursor first, before any row of the batch (see bloquear_cursor_en).
    bloquear_cursor_en(taller_id, db_sync());
    std::vector<ResultadoPorCambio> out;
    out.reserve(cambios.size());
    for (const json& cambio : cambios) out.push_back(aplicar_cambio(cambio, taller_id));
    return out;
  });
}

ResultadoPorCambio aplicar_cambio(const json& cambio, const Uuid& taller_id) {
  SuprimirOutbox suprimido;
  const std::string alias = db_sync();

  // 1. The change's id: without a valid one there is nothing to record.
  const std::string id_texto = id_enviado(cambio);
  const std::optional<Uuid> client_change_id = Uuid::parse(id_texto);
  if (!client_change_id) {
    registrar_error(id_texto, entidad_enviada(cambio), "client_change_id no es un UUID válido");
    return resultado(id_texto, entidad_enviada(cambio), ResultadoCambio::rechazado_error, std::nullopt,
                     DETALLE_INVALIDO);
  }
  const std::string id = client_change_id->str();

  // 2. Idempotency: a change already recorded by this workshop.
  if (const auto previo = registrado(taller_id, *client_change_id, alias))
    return resultado(id, previo->entidad.get(), ResultadoCambio::idempotente, previo->change_seq.get(),
                     std::string(DETALLE_REENVIO) + previo->resultado.get());

  Cambio c;
  try {
    c = leer_cambio(cambio);
  } catch (const core::ValidationError& e) {
    // A label that names no model is judged as such, however malformed the rest.
    if (orm::Registry::find(entidad_enviada(cambio)) == nullptr)
      return resultado(id, entidad_enviada(cambio), ResultadoCambio::rechazado_no_sincronizable, std::nullopt,
                       DETALLE_DESCONOCIDA);
    registrar_error(id, entidad_enviada(cambio), e.what());
    const bool taller = es_taller(orm::Registry::find(entidad_enviada(cambio))->label);
    return resultado(id, entidad_enviada(cambio), ResultadoCambio::rechazado_error, std::nullopt,
                     taller ? DETALLE_TALLER_INVALIDO : DETALLE_INVALIDO);
  }

  // 3. The label, normalised to the model's canonical one.
  const orm::Meta* meta = orm::Registry::find(c.entidad);
  if (meta == nullptr)
    return resultado(id, c.entidad, ResultadoCambio::rechazado_no_sincronizable, std::nullopt, DETALLE_DESCONOCIDA);
  const std::string etiqueta = meta->label;

  // 4. The workshop record: its payload holds no workshop; its ledger row
  // names the workshop itself, the row the pull must read again.
  if (es_taller(etiqueta)) {
    try {
      db::Atomic punto(alias);
      const std::string veredicto =
          op_es_aplicable(c.op) ? aplicar_taller(c.payload, taller_id, alias) : std::string(ResultadoCambio::aplicado);
      const std::int64_t seq =
          anotar_en_ledger(taller_id, *client_change_id, etiqueta, taller_id, c.op, veredicto, alias);
      return resultado(id, etiqueta, veredicto, seq);
    } catch (...) {
      registrar_error(id, etiqueta, mensaje_error_de_datos());
    }
    return tras_error(taller_id, *client_change_id, etiqueta, alias, DETALLE_TALLER_INVALIDO);
  }

  // 5. Only tenant records are synchronised.
  if (!meta->derives_from("BaseTenantModel"))
    return resultado(id, etiqueta, ResultadoCambio::rechazado_no_sincronizable, std::nullopt, DETALLE_NO_SINCRONIZABLE);

  // 6. The transport's workshop, never the payload's.
  reescribir_payload(c.payload, taller_id);
  const Destino d{*meta, taller_id, alias};

  // 7. In a savepoint of its own.
  try {
    db::Atomic punto(alias);
    std::string_view veredicto;
    if (contiene(ETIQUETAS_INMUTABLES, etiqueta)) {
      if (c.op == OpSync::delete_) throw RechazoInmutable{};
      veredicto = nucleo_inmutable(d, c.payload);
    } else if (c.op == OpSync::delete_) {
      veredicto = tombstone(d, c.payload);
    } else {
      renumerar(d, c.payload);
      conservar_numero(d, c.payload);
      particion_consentimiento(d, c.payload);
      veredicto = upsert_generico(d, c.payload);
      if (veredicto == ResultadoCambio::aplicado) paso_usuario(d, c.payload);
    }
    if (veredicto == ResultadoCambio::rechazado_inmutable) throw RechazoInmutable{};
    const std::int64_t seq =
        anotar_en_ledger(taller_id, *client_change_id, etiqueta, id_de(c.payload), c.op, veredicto, alias);
    return resultado(id, etiqueta, veredicto, seq);
  } catch (const RechazoInmutable&) {
    return resultado(id, etiqueta, ResultadoCambio::rechazado_inmutable, std::nullopt, DETALLE_INMUTABLE);
  } catch (...) {
    registrar_error(id, etiqueta, mensaje_error_de_datos());
  }
  // 8. A data error undid the savepoint.
  return tras_error(taller_id, *client_change_id, etiqueta, alias, DETALLE_INVALIDO);
}

std::vector<std::string> aplicar_pull_local(const json& cambios, const Uuid& taller_id) {
  if (!cambios.is_array()) throw std::invalid_argument("Se esperaba una lista de cambios.");
  SuprimirOutbox suprimido;
  return db::atomic(db_local(), [&] {
    std::vector<std::string> out;
    out.reserve(cambios.size());
    for (const json& cambio : cambios) out.push_back(aplicar_cambio_local(cambio, taller_id));
    return out;
  });
}

std::string aplicar_cambio_local(const json& cambio, const Uuid& taller_id) {
  SuprimirOutbox suprimido;
  const std::string alias = db_local();
  const std::string id = id_enviado(cambio);

  Cambio c;
  try {
    c = leer_cambio(cambio);
  } catch (const core::ValidationError& e) {
    // A label that names no model is judged as such, however malformed the rest.
    if (orm::Registry::find(entidad_enviada(cambio)) == nullptr)
      return std::string(ResultadoCambio::rechazado_no_sincronizable);
    registrar_error(id, entidad_enviada(cambio), e.what());
    return std::string(ResultadoCambio::rechazado_error);
  }

  const orm::Meta* meta = orm::Registry::find(c.entidad);
  if (meta == nullptr) return std::string(ResultadoCambio::rechazado_no_sincronizable);
  const std::string etiqueta = meta->label;

  try {
    if (contiene(ETIQUETAS_INMUTABLES, etiqueta)) {
      if (c.op == OpSync::delete_) return std::string(ResultadoCambio::rechazado_inmutable);
      reescribir_payload(c.payload, taller_id);
      db::Atomic punto(alias);
      return std::string(nucleo_inmutable({*meta, taller_id, alias}, c.payload));
    }
    if (es_taller(etiqueta)) {
      if (!op_es_aplicable(c.op)) return std::string(ResultadoCambio::aplicado);
      db::Atomic punto(alias);
      return aplicar_taller(c.payload, taller_id, alias, /*crear_si_falta=*/true);
    }
    if (!meta->derives_from("BaseTenantModel")) return std::string(ResultadoCambio::rechazado_no_sincronizable);

    reescribir_payload(c.payload, taller_id);
    const Destino d{*meta, taller_id, alias};
    db::Atomic punto(alias);
    if (c.op != OpSync::delete_) apartar_numero(d, c.payload);
    const std::string_view veredicto =
        c.op == OpSync::delete_ ? tombstone(d, c.payload) : upsert_generico(d, c.payload);
    if (veredicto == ResultadoCambio::rechazado_inmutable) throw RechazoInmutable{};
    if (veredicto == ResultadoCambio::aplicado) paso_usuario(d, c.payload);
    if (veredicto == ResultadoCambio::conflicto_lww && c.op != OpSync::delete_) adoptar_numero(d, c.payload);
    return std::string(veredicto);
  } catch (const RechazoInmutable&) {
    return std::string(ResultadoCambio::rechazado_inmutable);
  } catch (...) {
    registrar_error(id, etiqueta, mensaje_error_de_datos());
  }
  return std::string(ResultadoCambio::rechazado_error);
}

}  // namespace vel::api
