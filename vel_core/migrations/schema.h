#pragma once
// The schema as schema steps describe it: columns, indexes and tables.
//
// A step's operations are frozen descriptions (like any migration history),
// independent of the record declarations of today. The runner replays them
// into a SchemaState to know each table as it stands before every operation;
// that is what the SQLite table rebuild and the type of a reference column
// are taken from.
//
// Column kinds and their storage (the storage forms are the adapter's, see
// vel_core/db/dialect.h):
//
//   col::text(name, n)        varchar(n)
//   col::long_text(name)      TEXT
//   col::email(name)          text of 254
//   col::slug(name, n)        text of n
//   col::file(name)           a storage path, text of 100 (images too)
//   col::boolean(name)        boolean; col::nullable_boolean: the same, NULL allowed
//   col::uint32 / col::uint16 int32 / int16 with CHECK (col >= 0)
//   col::int64(name)          int64
//   col::decimal(name, p, s)  decimal(p, s)
//   col::date / col::time / col::instant
//   col::json(name)           json
//   col::uuid(name)           uuid
//   col::uuid_pk() / col::auto_pk()   the "id" primary key, uuid or auto-increment int64
//   col::reference(field, table, on_delete)
//                             column "<field>_id" of the type of the table's
//                             "id", FOREIGN KEY ... DEFERRABLE INITIALLY
//                             DEFERRED, indexed. The delete rule (PROTECT,
//                             CASCADE, SET NULL) is the application's to
//                             enforce: the database only refuses a commit that
//                             leaves a reference to a missing row, whatever
//                             the rule.
//
// Modifiers: .null() (NULL allowed), .blank() (forms may leave it empty; no
// effect on the database), .def(value) (a constant default, written into the
// DDL and used to fill existing rows when the column is added), .unique()
// (a unique index "<table>_<column>_uniq"), .index() / .no_index(),
// .primary_key().
//
// Defaults are given in the field's own terms and converted to the storage
// form by the dialect: decimals as text ("0.00"), dates "YYYY-MM-DD", times
// "HH:MM[:SS]", instants ISO 8601 with an offset, JSON as JSON text ("{}").
//
// Indexes: db_index(name, fields), unique_constraint(name, fields) (a unique
// index on both engines), live_unique(name, fields), the partial unique
// index "... WHERE borrado_en IS NULL" that lets tombstones repeat a value,
// and live_index(name, fields), the same partial index without uniqueness.
// Fields are named as the record names them: "taller" stands for "taller_id".
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vel::core::migrations {

// A schema step that does not fit the schema it is applied to, a chain that
// cannot be ordered, or a step that failed in the database.
class MigrationError : public std::runtime_error {
 public:
  explicit MigrationError(const std::string& message) : std::runtime_error(message) {}
};

enum class FieldKind {
  text,
  long_text,
  boolean,
  uint32,
  uint16,
  int64,
  auto_pk,
  decimal,
  date,
  time,
  instant,
  json,
  uuid,
  reference,
};

enum class OnDelete { protect, cascade, set_null };

// A constant in the field's own terms (see the header comment).
using Literal = std::variant<std::nullptr_t, bool, std::int64_t, std::string>;

struct Column {
  std::string name;   // the column: "taller_id" for the reference "taller"
  std::string field;  // the record's field: "taller"
  FieldKind kind = FieldKind::text;
  int max_length = 0;
  int precision = 0;
  int scale = 0;
  bool is_null = false;
  bool is_blank = false;
  bool is_unique = false;
  bool is_indexed = false;
  bool is_primary_key = false;
  std::optional<Literal> default_value;
  // References only.
  std::string target_table;
  OnDelete on_delete = OnDelete::protect;

  Column null() const;
  Column blank() const;
  Column def(Literal value) const;
  Column unique() const;
  Column index() const;
  Column no_index() const;
  Column primary_key() const;

  bool operator==(const Column&) const = default;
};

namespace col {

Column text(std::string name, int max_length);
Column long_text(std::string name);
Column email(std::string name);
Column slug(std::string name, int max_length);
Column file(std::string name);
Column boolean(std::string name);
Column nullable_boolean(std::string name);
Column uint32(std::string name);
Column uint16(std::string name);
Column int64(std::string name);
Column decimal(std::string name, int precision, int scale);
Column date(std::string name);
Column time(std::string name);
Column instant(std::string name);
Column json(std::string name);
Column uuid(std::string name);
Column uuid_pk();
Column auto_pk();
Column reference(std::string field, std::string target_table, OnDelete on_delete);

}  // namespace col

struct IndexDef {
  std::string name;
  std::vector<std::string> fields;  // field or column names as written; columns once in a state
  bool unique = false;
  bool live_only = false;  // WHERE borrado_en IS NULL

  bool operator==(const IndexDef&) const = default;
};

IndexDef db_index(std::string name, std::vector<std::string> fields);
IndexDef unique_constraint(std::string name, std::vector<std::string> fields);
IndexDef live_unique(std::string name, std::vector<std::string> fields);
// An index over the live rows only (WHERE borrado_en IS NULL): for the
// queries that leave tombstones out, such as the staff lists.
IndexDef live_index(std::string name, std::vector<std::string> fields);

// The workshop table every tenant record references.
inline constexpr std::string_view kTallerTable = "vel_domain_taller";

// The base columns of BaseModel, in order: id, creado_en, actualizado_en,
// version_fila, borrado_en, origen; then `own`.
std::vector<Column> base_columns(std::vector<Column> own = {});
// Those of BaseTenantModel: the base columns, taller (PROTECT, indexed), then `own`.
std::vector<Column> tenant_columns(std::vector<Column> own = {});
// The index pair of a tenant table: (taller, version_fila) and (taller, actualizado_en).
std::vector<IndexDef> tenant_index_pair(std::string_view table);

// "<table>_<col>_<col>_<suffix>", cut with a hash of the whole when longer
// than the 63 bytes PostgreSQL keeps of an identifier.
std::string index_name(std::string_view table, const std::vector<std::string>& columns, std::string_view suffix);

struct TableState {
  std::string name;
  std::vector<Column> columns;
  std::vector<IndexDef> indexes;  // declared ones, fields resolved to columns

  // By column name or field name; nullptr when absent.
  const Column* find(std::string_view name) const;
  const Column& column(std::string_view name) const;  // MigrationError when absent
  const Column* primary_key() const;
  // Declared indexes plus those the columns imply (unique, indexed).
  std::vector<IndexDef> all_indexes() const;
  std::vector<std::string> resolve(const std::vector<std::string>& fields) const;
};

class SchemaState {
 public:
  const TableState* find(std::string_view table) const;
  const TableState& table(std::string_view table) const;  // MigrationError when absent
  TableState& table(std::string_view table);
  void add(TableState table);
  void remove(std::string_view table);
  std::vector<std::string> table_names() const;
  bool empty() const { return tables_.empty(); }

 private:
  std::map<std::string, TableState, std::less<>> tables_;
};

// Whether the column has a constant, non-null default.
bool has_constant_default(const Column& c);

}  // namespace vel::core::migrations
