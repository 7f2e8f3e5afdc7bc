/*
 * Builds the metadata of a record type from a prototype instance and keeps the process-wide list
 * of it. build_meta() points tl_builder at a local MetaBuilder while the prototype is constructed,
 * so register_field() can collect the fields; it then checks them, applies the spec and fills the
 * name lookup. Registry::add() makes the result findable by label. References resolve to their
 * target on first use, so two types may point at each other whatever order they are registered in.
 */
#include "vel_core/orm/meta.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "vel_core/orm/internal.h"
#include "vel_core/orm/record.h"

namespace vel::core::orm {

namespace {

// The cast matters: std::tolower is undefined for negative values, which the bytes of accented
// UTF-8 text would give where char is signed.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Written by hand because std::atomic cannot be copied. There is no move constructor, so a
// std::vector of fields also uses this one. A new member must be added here and in operator= or
// copies lose it.
FieldInfo::FieldInfo(const FieldInfo& o)
    : name(o.name),
      attname(o.attname),
      column(o.column),
      spec(o.spec),
      verbose(o.verbose),
      help(o.help),
      offset(o.offset),
      ops(o.ops),
      default_value(o.default_value),
      index(o.index),
      target_(o.target_.load()) {}

FieldInfo& FieldInfo::operator=(const FieldInfo& o) {
  if (this != &o) {
    name = o.name;
    attname = o.attname;
    column = o.column;
    spec = o.spec;
    verbose = o.verbose;
    help = o.help;
    offset = o.offset;
    ops = o.ops;
    default_value = o.default_value;
    index = o.index;
    target_.store(o.target_.load());
  }
  return *this;
}

// Without a verbose name, "fecha_alta" reads "fecha alta".
std::string FieldInfo::label() const {
  if (!verbose.empty()) return verbose;
  std::string out = name;
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

// The cached pointer is read without a lock; the acquire load pairs with the release store below,
// so another thread that sees the pointer also sees what was written before it. Threads racing on
// first use each resolve the target themselves. A target function takes precedence over a label.
const Meta& FieldInfo::target() const {
  if (const Meta* m = target_.load(std::memory_order_acquire)) return *m;
  const Meta* m = nullptr;
  if (spec.target_meta != nullptr) {
    m = &spec.target_meta();
  } else if (spec.target_label != nullptr) {
    m = &Registry::get(spec.target_label);
  } else {
    throw std::logic_error("La referencia «" + name + "» no tiene destino");
  }
  target_.store(m, std::memory_order_release);
  return *m;
}

// Defined here and not in the header because destroying cache_ needs the complete Cache type from
// internal.h.
Meta::~Meta() = default;

const FieldInfo* Meta::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &fields[it->second];
}

const FieldInfo& Meta::field(std::string_view name) const {
  if (const FieldInfo* f = find(name)) return *f;
  throw std::out_of_range("El registro " + model_name + " no tiene el campo «" + std::string(name) + "»");
}

bool Meta::derives_from(std::string_view base) const {
  return std::find(bases.begin(), bases.end(), base) != bases.end();
}

// Registry::all() returns a copy, so the registry mutex is free again when target() looks up a
// label, which takes that same non-recursive mutex. References without a reverse name are reported
// with an empty one.
std::vector<ReverseRelation> Meta::incoming_refs() const {
  std::vector<ReverseRelation> out;
  for (const Meta* child : Registry::all()) {
    for (const FieldInfo& f : child->fields) {
      if (!f.is_ref()) continue;
      const Meta* target = nullptr;
      try {
        target = &f.target();
      } catch (const std::out_of_range&) {
        continue;  // the target is not registered: it cannot be this record
      }
      if (target == this) out.push_back({f.spec.reverse_name ? f.spec.reverse_name : "", child, &f});
    }
  }
  return out;
}

std::vector<ReverseRelation> Meta::reverse_relations() const {
  std::vector<ReverseRelation> out;
  for (auto& r : incoming_refs()) {
    if (!r.name.empty()) out.push_back(std::move(r));
  }
  return out;
}

std::optional<ReverseRelation> Meta::reverse(std::string_view related_name) const {
  for (auto& r : reverse_relations()) {
    if (r.name == related_name) return r;
  }
  return std::nullopt;
}

std::unique_ptr<Record> Meta::make() const { return factory(); }

// The loading flag is cleared on the exception path too; otherwise a throwing factory would leave
// this thread in loading mode for records created afterwards.
std::unique_ptr<Record> Meta::make_for_load() const {
  detail::tl_loading = true;
  try {
    auto r = factory();
    detail::tl_loading = false;
    return r;
  } catch (...) {
    detail::tl_loading = false;
    throw;
  }
}

// call_once lets threads share one Cache even if they ask for it at the same time. This creates
// only the holder; each Sql inside has its own once_flag.
Meta::Cache& Meta::cache() const {
  std::call_once(cache_once_, [this] { cache_ = std::make_unique<Cache>(); });
  return *cache_;
}

namespace detail {

// Requires a running build_meta() on this thread's tl_builder, which is null otherwise.
void register_field(Record* owner, const void* member, const char* name, const FieldSpec& spec, const FieldOps& ops) {
  tl_builder->add(owner, member, name, spec, ops);
}

// The first registration fixes the owner, and later offsets are measured from that same Record
// address. FieldInfo::member() adds the offset back to a Record pointer.
void MetaBuilder::add(Record* rec, const void* member, const char* name, const FieldSpec& spec, const FieldOps& ops) {
  if (owner == nullptr) owner = rec;
  FieldInfo f;
  f.name = name;
  f.spec = spec;
  f.ops = &ops;
  f.offset = static_cast<std::size_t>(static_cast<const char*>(member) - reinterpret_cast<const char*>(owner));
  f.verbose = spec.verbose_name ? spec.verbose_name : "";
  f.help = spec.help_text ? spec.help_text : "";
  f.attname = spec.kind == Kind::ref ? f.name + "_id" : f.name;
  f.column = spec.column_name ? spec.column_name : f.attname;
  // A field named like an inherited one replaces it.
  std::erase_if(fields, [&](const FieldInfo& old) { return old.name == f.name; });
  // A redeclared field goes to the end, not to its old position: with inherited a and b,
  // redeclaring a gives b, a.
  fields.push_back(std::move(f));
}

// The caller gets a raw pointer to a Meta that nothing here frees; it has to stay valid because
// registry entries and resolved references point to it.
const Meta* build_meta(ModelSpec spec, Meta::Factory make, void (*extend)(Meta&)) {
  if (spec.app.empty() || spec.name.empty()) throw std::logic_error("Un registro necesita app y nombre");
  auto m = std::make_unique<Meta>();
  MetaBuilder builder;
  std::unique_ptr<Record> proto;
  // Cleared on both ways out, since it points at a local that is gone once this function returns.
  tl_builder = &builder;
  try {
    proto = make();
  } catch (...) {
    tl_builder = nullptr;
    throw;
  }
  tl_builder = nullptr;

  m->app = spec.app;
  m->model_name = spec.name;
  m->label = spec.app + "." + spec.name;
  m->table = spec.table.empty() ? ascii_lower(spec.app + "_" + spec.name) : spec.table;
  m->verbose = spec.verbose.empty() ? ascii_lower(spec.name) : spec.verbose;
  m->verbose_plural = spec.verbose_plural.empty() ? m->verbose + "s" : spec.verbose_plural;
  m->ordering = std::move(spec.ordering);
  m->composition = std::move(spec.composition);
  m->constraints = std::move(spec.constraints);
  m->replace_base_indexes = spec.replace_base_indexes;
  m->refuse_delete = std::move(spec.refuse_delete);
  m->bulk_guard = spec.bulk_guard;
  m->factory = make;
  m->fields = std::move(builder.fields);

  int pks = 0;
  const Record* base = proto.get();
  for (std::size_t i = 0; i < m->fields.size(); ++i) {
    FieldInfo& f = m->fields[i];
    f.index = i;
    if (f.spec.is_primary_key) {
      ++pks;
      m->pk_index_ = i;
    }
    // The null() flag and the C++ type must agree, or a null could not be held in the member.
    // References are exempt in one direction: an optional reference may omit null().
    const bool optional_type = f.ops->nullable;
    if (f.spec.is_null && !optional_type)
      throw std::logic_error(m->label + "." + f.name + ": un campo null() necesita un tipo std::optional");
    if (optional_type && !f.spec.is_null && !f.is_ref())
      throw std::logic_error(m->label + "." + f.name + ": un tipo std::optional necesita null()");
    // The static default is whatever the prototype's member holds after construction, so proto
    // must stay alive through this loop.
    if (!f.spec.is_dynamic_default && !f.is_ref() && f.spec.kind != Kind::auto_id)
      f.default_value = f.ops->get(f.member(*base));
  }
  if (pks != 1) throw std::logic_error(m->label + ": hace falta exactamente una clave primaria");

  // Runs before the spec's own indexes are added, so the base's come first, and with
  // replace_base_indexes already set for it to consult. by_name_ is still empty here, so find()
  // would return null.
  extend(*m);
  for (auto& idx : spec.indexes) m->indexes.push_back(std::move(idx));

  for (std::size_t i = 0; i < m->fields.size(); ++i) {
    // The keys are views into the strings of m->fields, so fields must not be changed or reordered
    // from here on. emplace() keeps an existing entry, which makes the second call harmless when
    // name and attname are equal.
    m->by_name_.emplace(m->fields[i].name, i);
    m->by_name_.emplace(m->fields[i].attname, i);
  }
  m->by_name_.emplace("pk", m->pk_index_);
  // Looking up each name makes a misspelt field in a constraint or index fail while the metadata
  // is built, with std::out_of_range.
  for (const auto& c : m->constraints)
    for (const auto& name : c.fields) (void)m->field(name);
  for (const auto& idx : m->indexes)
    for (const auto& name : idx.fields) (void)m->field(name);
  return m.release();
}

}  // namespace detail

namespace {

struct RegistryData {
  std::mutex mutex;
  std::vector<const Meta*> metas;
  std::atomic<std::uint64_t> generation{0};
};

// Allocated once and never destroyed, so it stays usable by code that runs during static
// destruction.
RegistryData& registry() {
  static RegistryData* data = new RegistryData;
  return *data;
}

}  // namespace

void Registry::add(const Meta& meta) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // A replacement keeps the old entry's place in the list. The old Meta is not freed, as pointers
  // to it may still be held.
  for (auto& existing : r.metas) {
    if (existing == &meta) return;
    if (existing->label == meta.label) {
      existing = &meta;
      r.generation.fetch_add(1);
      return;
    }
  }
  r.metas.push_back(&meta);
  r.generation.fetch_add(1);
}

const Meta* Registry::find(std::string_view label) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const Meta* m : r.metas) {
    if (m->label == label) return m;
  }
  // Second pass: only the model part ignores case. "vel_domain.vehiculo" finds
  // "vel_domain.Vehiculo", but the app must match exactly, and a label without a dot finds
  // nothing.
  const auto dot = label.find('.');
  if (dot == std::string_view::npos) return nullptr;
  const std::string_view app = label.substr(0, dot);
  const std::string name = ascii_lower(label.substr(dot + 1));
  for (const Meta* m : r.metas) {
    if (m->app == app && ascii_lower(m->model_name) == name) return m;
  }
  return nullptr;
}

const Meta& Registry::get(std::string_view label) {
  if (const Meta* m = find(label)) return *m;
  throw std::out_of_range("Entidad desconocida: " + std::string(label));
}

std::vector<const Meta*> Registry::all() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.metas;
}

std::uint64_t Registry::generation() { return registry().generation.load(); }

}  // namespace vel::core::orm
