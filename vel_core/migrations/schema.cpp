/*
 * Implements the in-memory model of the schema: column and index descriptions, the tables made of
 * them and the set of tables at one point of the history. Columns start in a `col` factory and are
 * refined by modifiers that return changed copies; TableState looks them up by column or field
 * name and derives the indexes they imply. SchemaState owns the tables by name and throws
 * MigrationError when an operation does not fit. No SQL is produced here, but generated index
 * names are, and they must stay stable because the database keeps them.
 */
#include "vel_core/migrations/schema.h"

#include <algorithm>
#include <cstdio>

namespace vel::core::migrations {

namespace {

// Field and column share one name by default; reference() sets them apart afterwards. The copy
// into `field` comes first because the move empties `name`.
Column make(std::string name, FieldKind kind) {
  Column c;
  c.field = name;
  c.name = std::move(name);
  c.kind = kind;
  return c;
}

Column make_text(std::string name, int max_length) {
  Column c = make(std::move(name), FieldKind::text);
  c.max_length = max_length;
  return c;
}

constexpr std::size_t kMaxIdentifier = 63;

// FNV-1a: a short, stable digest for cut names.
std::uint32_t fnv1a(std::string_view s) {
  // The standard 32-bit FNV-1a constants; the multiplication wraps modulo 2^32. Another digest
  // would give every cut index a new name, no longer matching the one in existing databases.
  std::uint32_t h = 2166136261u;
  // Read as unsigned so bytes above 127 hash alike whether or not plain char is signed.
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// Like the other modifiers, changes a copy: the result must be used, and the column it is called
// on stays as it was.
Column Column::null() const {
  Column c = *this;
  c.is_null = true;
  return c;
}

Column Column::blank() const {
  Column c = *this;
  c.is_blank = true;
  return c;
}

// Under C++20's variant rules a string literal becomes std::string rather than bool, and a plain 0
// becomes int64, so def("escritorio") and def(0) hold what they seem to.
Column Column::def(Literal value) const {
  Column c = *this;
  c.default_value = std::move(value);
  return c;
}

Column Column::unique() const {
  Column c = *this;
  c.is_unique = true;
  return c;
}

Column Column::index() const {
  Column c = *this;
  c.is_indexed = true;
  return c;
}

// Mainly of use on references, which start out indexed. It does not cancel unique(), which still
// brings its own index.
Column Column::no_index() const {
  Column c = *this;
  c.is_indexed = false;
  return c;
}

Column Column::primary_key() const {
  Column c = *this;
  c.is_primary_key = true;
  return c;
}

namespace col {

Column text(std::string name, int max_length) { return make_text(std::move(name), max_length); }
Column long_text(std::string name) { return make(std::move(name), FieldKind::long_text); }
Column email(std::string name) { return make_text(std::move(name), 254); }
Column slug(std::string name, int max_length) { return make_text(std::move(name), max_length); }
Column file(std::string name) { return make_text(std::move(name), 100); }
Column boolean(std::string name) { return make(std::move(name), FieldKind::boolean); }
Column nullable_boolean(std::string name) { return boolean(std::move(name)).null(); }
Column uint32(std::string name) { return make(std::move(name), FieldKind::uint32); }
Column uint16(std::string name) { return make(std::move(name), FieldKind::uint16); }
Column int64(std::string name) { return make(std::move(name), FieldKind::int64); }

Column decimal(std::string name, int precision, int scale) {
  Column c = make(std::move(name), FieldKind::decimal);
  c.precision = precision;
  c.scale = scale;
  return c;
}

Column date(std::string name) { return make(std::move(name), FieldKind::date); }
Column time(std::string name) { return make(std::move(name), FieldKind::time); }
Column instant(std::string name) { return make(std::move(name), FieldKind::instant); }
Column json(std::string name) { return make(std::move(name), FieldKind::json); }
Column uuid(std::string name) { return make(std::move(name), FieldKind::uuid); }

Column uuid_pk() {
  Column c = make("id", FieldKind::uuid);
  c.is_primary_key = true;
  return c;
}

Column auto_pk() {
  Column c = make("id", FieldKind::auto_pk);
  c.is_primary_key = true;
  return c;
}

// For the field "cliente" the column is "cliente_id". make() sets both names to the latter, so
// `field` is put back afterwards.
Column reference(std::string field, std::string target_table, OnDelete on_delete) {
  Column c = make(field + "_id", FieldKind::reference);
  c.field = std::move(field);
  c.target_table = std::move(target_table);
  c.on_delete = on_delete;
  c.is_indexed = true;
  return c;
}

}  // namespace col

IndexDef db_index(std::string name, std::vector<std::string> fields) {
  return {std::move(name), std::move(fields), false, false};
}

IndexDef unique_constraint(std::string name, std::vector<std::string> fields) {
  return {std::move(name), std::move(fields), true, false};
}

IndexDef live_unique(std::string name, std::vector<std::string> fields) {
  return {std::move(name), std::move(fields), true, true};
}

IndexDef live_index(std::string name, std::vector<std::string> fields) {
  return {std::move(name), std::move(fields), false, true};
}

std::vector<Column> base_columns(std::vector<Column> own) {
  std::vector<Column> cols = {
      col::uuid_pk(),
      col::instant("creado_en"),
      col::instant("actualizado_en"),
      col::int64("version_fila").def(0),
      col::instant("borrado_en").null(),
      col::text("origen", 12).def("escritorio"),
  };
  cols.insert(cols.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return cols;
}

// Inserted ahead of `own`, the reference ends up seventh, right after the six base columns.
std::vector<Column> tenant_columns(std::vector<Column> own) {
  own.insert(own.begin(), col::reference("taller", std::string(kTallerTable), OnDelete::protect));
  return base_columns(std::move(own));
}

// Names use the column "taller_id", not the field:
// "vel_domain_vehiculo_taller_id_version_fila_idx" for the first index of that table.
std::vector<IndexDef> tenant_index_pair(std::string_view table) {
  return {
      db_index(index_name(table, {"taller_id", "version_fila"}, "idx"), {"taller_id", "version_fila"}),
      db_index(index_name(table, {"taller_id", "actualizado_en"}, "idx"), {"taller_id", "actualizado_en"}),
  };
}

std::string index_name(std::string_view table, const std::vector<std::string>& columns, std::string_view suffix) {
  std::string name(table);
  for (const auto& c : columns) name += "_" + c;
  name += "_";
  name += suffix;
  if (name.size() <= kMaxIdentifier) return name;
  // Room for the underscore, eight hex digits and the terminating null.
  char hash[10];
  std::snprintf(hash, sizeof hash, "_%08x", fnv1a(name));
  // With "idx" the tail takes 13 bytes, so the first 50 of the name are kept and the result is
  // exactly 63. The hash covers the uncut name, which tells apart long names that share those 50
  // bytes.
  std::string tail = std::string(hash) + "_" + std::string(suffix);
  return name.substr(0, kMaxIdentifier - tail.size()) + tail;
}

// Column names win over field names: "taller_id" matches in the first pass, "taller" only in the
// second. The pointer is good until `columns` changes.
const Column* TableState::find(std::string_view n) const {
  for (const auto& c : columns) {
    if (c.name == n) return &c;
  }
  for (const auto& c : columns) {
    if (c.field == n) return &c;
  }
  return nullptr;
}

const Column& TableState::column(std::string_view n) const {
  if (const Column* c = find(n)) return *c;
  throw MigrationError("La tabla «" + name + "» no tiene la columna «" + std::string(n) + "»");
}

const Column* TableState::primary_key() const {
  for (const auto& c : columns) {
    if (c.is_primary_key) return &c;
  }
  return nullptr;
}

// A column yields at most one index: a primary key none, and a unique column that is also indexed
// just the unique one. Generated names contain the table and column names, so they follow any
// change in either.
std::vector<IndexDef> TableState::all_indexes() const {
  std::vector<IndexDef> out;
  for (const auto& c : columns) {
    if (c.is_primary_key) continue;
    if (c.is_unique) {
      out.push_back(unique_constraint(index_name(name, {c.name}, "uniq"), {c.name}));
    } else if (c.is_indexed) {
      out.push_back(db_index(index_name(name, {c.name}, "idx"), {c.name}));
    }
  }
  out.insert(out.end(), indexes.begin(), indexes.end());
  return out;
}

// Turns {"taller", "matricula"} into {"taller_id", "matricula"}, keeping the order, which matters
// in an index; an unknown field throws.
std::vector<std::string> TableState::resolve(const std::vector<std::string>& fields) const {
  std::vector<std::string> out;
  out.reserve(fields.size());
  for (const auto& f : fields) out.push_back(column(f).name);
  return out;
}

const TableState* SchemaState::find(std::string_view table) const {
  auto it = tables_.find(table);
  return it == tables_.end() ? nullptr : &it->second;
}

const TableState& SchemaState::table(std::string_view table) const {
  if (const TableState* t = find(table)) return *t;
  throw MigrationError("La tabla «" + std::string(table) + "» no existe");
}

TableState& SchemaState::table(std::string_view table) {
  auto it = tables_.find(table);
  if (it == tables_.end()) throw MigrationError("La tabla «" + std::string(table) + "» no existe");
  return it->second;
}

// Checked explicitly because emplace would silently keep the old table.
void SchemaState::add(TableState table) {
  if (tables_.count(table.name)) throw MigrationError("La tabla «" + table.name + "» ya existe");
  // The key needs its own copy, since the table, name included, is moved into the map in the same
  // call.
  std::string name = table.name;
  tables_.emplace(std::move(name), std::move(table));
}

void SchemaState::remove(std::string_view table) {
  auto it = tables_.find(table);
  if (it == tables_.end()) throw MigrationError("La tabla «" + std::string(table) + "» no existe");
  tables_.erase(it);
}

// The map keeps its keys sorted, so names come out in byte order, not in order of creation.
std::vector<std::string> SchemaState::table_names() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : tables_) out.push_back(name);
  return out;
}

// No default and an explicit nullptr both answer false; false, 0 and the empty text are real
// defaults and answer true.
bool has_constant_default(const Column& c) {
  return c.default_value && !std::holds_alternative<std::nullptr_t>(*c.default_value);
}

}  // namespace vel::core::migrations
