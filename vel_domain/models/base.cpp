#include "vel_domain/models/base.h"

#include <algorithm>
#include <mutex>

#include "vel_core/errors.h"
#include "vel_domain/tenancy.h"

namespace vel::domain {

const orm::Choices& OrigenDato::choices() {
  static const orm::Choices list{{std::string(escritorio), "Escritorio (taller)"},
                                 {std::string(cloud), "Cloud"},
                                 {std::string(portal), "Portal cliente"}};
  return list;
}

core::Instant marca_temporal_monotona() {
  static std::mutex mutex;
  static std::optional<core::Instant> last;
  std::lock_guard lock(mutex);
  core::Instant now = core::Instant::now();
  // If the last stamp was 1000 µs and the clock reads 1000 or 400, the result is 1001. The lock
  // covers reading and storing last, so two threads cannot get the same stamp.
  if (last && now <= *last) now = last->plus_micros(1);
  last = now;
  return now;
}

namespace {

[[noreturn]] void sin_tenant(const orm::Meta& m) {
  const std::string nombre = m.model_name.empty() ? "?" : m.model_name;
  throw TenantNoFijado(nombre +
                       ".objects sin tenant fijado y VEL_TENANT_STRICT activo. Usa el manager `todos` (acceso global "
                       "legítimo) o envuelve en usar_taller(...).");
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

orm::QuerySet live_rows(orm::QuerySet q) { return q.filter({{"borrado_en__isnull", true}}); }

orm::QuerySet tenant_rows(orm::QuerySet q) {
  q = live_rows(std::move(q));
  if (auto taller = get_tenant()) return q.filter({{"taller", *taller}});
  // Poisoning defers the exception until the query would run, so merely building one without a
  // workshop does not throw.
  if (core::context::tenant_strict()) return q.poisoned(&sin_tenant);
  return q;
}

void BaseModel::extend_meta(orm::Meta& m) {
  orm::Record::extend_meta(m);
  m.bases.push_back("BaseModel");
  m.default_scope = &live_rows;
}

void BaseTenantModel::extend_meta(orm::Meta& m) {
  BaseModel::extend_meta(m);
  m.bases.push_back("BaseTenantModel");
  // Replaces the live_rows scope that BaseModel::extend_meta has just set, so the base call must
  // come first.
  m.default_scope = &tenant_rows;
  if (!m.replace_base_indexes) {
    m.indexes.insert(m.indexes.begin(), {orm::Index{.fields = {"taller", "version_fila"}},
                                         orm::Index{.fields = {"taller", "actualizado_en"}}});
  }
}

void BaseModel::before_save(const orm::SaveOptions& options) {
  actualizado_en = marca_temporal_monotona();
  version_fila = version_fila.get() + 1;
  orm::Record::before_save(options);
}

void BaseModel::soft_delete(bool save) {
  borrado_en = core::Instant::now();
  // Without saving, only this object in memory is marked and its children stay untouched.
  if (!save) return;
  // The parent is saved first: if this throws, no child has been tombstoned yet.
  this->save();
  const orm::Meta& m = meta();
  for (const auto& name : m.composition) {
    auto rel = m.reverse(name);
    if (!rel) throw std::logic_error(m.label + ": la relación de composición «" + name + "» no existe");
    orm::QuerySet children =
        orm::QuerySet::todos(*rel->child).filter({{rel->field->name, pk_value()}, {"borrado_en__isnull", true}});
    if (!db_alias().empty()) children = children.using_(db_alias());
    for (auto& child : children.all()) {
      auto* base = dynamic_cast<BaseModel*>(child.get());
      if (base == nullptr) throw std::logic_error(rel->child->label + " no es un BaseModel");
      base->soft_delete(true);
    }
  }
}

void BaseModel::validate_unique(const std::vector<std::string>& exclude) const {
  core::ValidationError errors;
  try {
    orm::Record::validate_unique(exclude);
  } catch (const core::ValidationError& e) {
    // Kept instead of rethrown, so the caller gets these errors together with those of the
    // live-row rules.
    errors.merge(e);
  }
  const orm::Meta& m = meta();
  for (const orm::UniqueConstraint& c : m.constraints) {
    if (!c.live_only) continue;
    if (std::any_of(c.fields.begin(), c.fields.end(), [&](const std::string& f) { return listed(exclude, f); }))
      continue;
    orm::Q same;
    bool has_null = false;
    for (const auto& name : c.fields) {
      orm::Value v = get_value(name);
      if (v.is_null()) has_null = true;
      same = same & orm::Q(orm::Lookup(name, std::move(v)));
    }
    // A null never equals another value in a SQL unique rule, so such a record cannot clash.
    if (has_null) continue;
    orm::QuerySet q = orm::QuerySet::todos(m).filter(same).filter({{"borrado_en__isnull", true}});
    if (!db_alias().empty()) q = q.using_(db_alias());
    // Without this, a stored record would be reported as a duplicate of itself.
    if (is_stored()) q = q.exclude({{"pk", pk_value()}});
    if (!q.exists()) continue;
    std::vector<const orm::FieldInfo*> relevant;
    for (const auto& name : c.fields) {
      // The workshop is left out of the message: a rule on taller and matricula reports on
      // matricula alone.
      if (name != "taller") relevant.push_back(&m.field(name));
    }
    if (relevant.empty()) relevant.push_back(&m.field("taller"));
    if (relevant.size() == 1) {
      errors.add(relevant.front()->name,
                 "Ya existe un registro con este valor de «" + relevant.front()->label() + "».");
    } else {
      std::string labels;
      for (const auto* f : relevant) labels += (labels.empty() ? "" : " + ") + f->label();
      errors.add(core::ValidationError::kNonField,
                 "Ya existe un registro con esta combinación de valores: " + labels + ".");
    }
  }
  if (!errors.empty()) throw errors;
}

}  // namespace vel::domain
