/*
 * Defines the steps a migration is made of, each in two halves. apply_state() validates the step
 * and edits the in-memory schema; apply_database() then carries the real tables from the state
 * before to the state after, through SchemaEditor. The second half leans on what the first has
 * checked, so it needs states that apply_state() has already produced. The functions at the end
 * wrap the steps as shared operations, adding the base or tenant columns where asked.
 */
#include "vel_core/migrations/operations.h"

#include <algorithm>
#include <set>
#include <utility>

namespace vel::core::migrations {

namespace {

[[noreturn]] void fail(std::string message) { throw MigrationError(std::move(message)); }

// Covers table names, index names and renamed columns; check_column() applies the same limit to
// the columns it is given.
void check_name(std::string_view name) {
  if (name.empty() || name.size() > 63)
    fail("Nombre de tabla, columna o índice vacío o de más de 63 bytes: «" + std::string(name) + "»");
}

// The kinds for which AddColumn can fill existing rows with the empty text when no fill value is
// given.
bool is_text_kind(const Column& c) { return c.kind == FieldKind::text || c.kind == FieldKind::long_text; }

// Index names are unique in the whole database on both engines.
void check_index_names(const SchemaState& state) {
  // One set serves all tables, so a name used in two different tables is refused just like one
  // repeated within a table.
  std::set<std::string, std::less<>> seen;
  for (const auto& name : state.table_names()) {
    for (const auto& index : state.table(name).all_indexes()) {
      check_name(index.name);
      if (!seen.insert(index.name).second) fail("El nombre de índice «" + index.name + "» está repetido");
    }
  }
}

// Turns the fields an index was declared with into column names, so the table must already have
// its columns. A reference field owner, for example, stands for the column owner_id.
IndexDef resolved(const TableState& table, IndexDef index) {
  if (index.fields.empty()) fail("El índice «" + index.name + "» no tiene columnas");
  index.fields = table.resolve(index.fields);
  return index;
}

// Tests a fill value by posing it as the column's default, so both obey the same rules. No fill
// passes at once, whereas an explicit null fill passes only on a nullable column.
void check_fill(const Column& c, const std::optional<Literal>& fill, const SchemaState& state, std::string_view table) {
  if (!fill) return;
  Column probe = c;
  probe.default_value = *fill;
  check_column(probe, state, table);
}

// Drops the indexes of `before` that `after` lacks or defines otherwise, then
// creates those of `after` that are new.
void sync_indexes(SchemaEditor& editor, const TableState& before, const TableState& after) {
  // Indexes are compared as whole definitions, not by name. An index changed from (a) to (a, b) is
  // found in neither opposite list, so it is dropped and created again; the drops go first because
  // the name is reused.
  const auto old_indexes = before.all_indexes();
  const auto new_indexes = after.all_indexes();
  for (const auto& b : old_indexes) {
    if (std::find(new_indexes.begin(), new_indexes.end(), b) == new_indexes.end()) editor.drop_index(b.name);
  }
  for (const auto& a : new_indexes) {
    if (std::find(old_indexes.begin(), old_indexes.end(), a) == old_indexes.end()) editor.create_index(after.name, a);
  }
}

// Creates a table with its indexes; the columns are checked one at a time against those already
// accepted.
class CreateTable final : public Operation {
 public:
  CreateTable(std::string table, std::vector<Column> columns, std::vector<IndexDef> indexes)
      : table_(std::move(table)), columns_(std::move(columns)), indexes_(std::move(indexes)) {}

  std::string describe() const override { return "create table " + table_; }

  void apply_state(SchemaState& state) const override {
    check_name(table_);
    TableState t{table_, {}, {}};
    int keys = 0;
    for (const auto& c : columns_) {
      // Both the column name and the field name are looked up, so a plain column owner_id clashes
      // with an earlier reference whose field is owner.
      if (t.find(c.name) || t.find(c.field)) fail("Columna «" + c.name + "» repetida en «" + table_ + "»");
      check_column(c, state, table_);
      keys += c.is_primary_key ? 1 : 0;
      t.columns.push_back(c);
    }
    if (keys != 1) fail("La tabla «" + table_ + "» necesita una clave primaria, y solo una");
    // Indexes are resolved only once every column is in place, since they may name any of them.
    for (const auto& index : indexes_) t.indexes.push_back(resolved(t, index));
    state.add(std::move(t));
    // Has to follow add(), because the check reads the index names from the state.
    check_index_names(state);
  }

  void apply_database(SchemaEditor& editor, const SchemaState&, const SchemaState& after) const override {
    const TableState& t = after.table(table_);
    // The state after the step already holds this table, which a self-reference needs to find its
    // key type.
    editor.create_table(t, after);
    editor.create_indexes(t);
  }

 private:
  std::string table_;
  std::vector<Column> columns_;
  std::vector<IndexDef> indexes_;
};

// Removes a table that no other table refers to.
class RemoveTable final : public Operation {
 public:
  explicit RemoveTable(std::string table) : table_(std::move(table)) {}

  std::string describe() const override { return "remove table " + table_; }

  void apply_state(SchemaState& state) const override {
    state.table(table_);
    for (const auto& name : state.table_names()) {
      // A table's references to itself disappear with it, so they do not block the removal.
      if (name == table_) continue;
      for (const auto& c : state.table(name).columns) {
        if (c.kind == FieldKind::reference && c.target_table == table_)
          fail("No se puede quitar «" + table_ + "»: «" + name + "." + c.name + "» la referencia");
      }
    }
    state.remove(table_);
  }

  void apply_database(SchemaEditor& editor, const SchemaState&, const SchemaState&) const override {
    // The indexes go with the table, and there is no CASCADE: the state check has already ruled
    // out declared references from other tables.
    editor.execute("DROP TABLE " + editor.quote(table_));
  }

 private:
  std::string table_;
};

// Adds a column and gives existing rows a value. A nullable column or one with a constant default
// takes a single ADD COLUMN; otherwise SQLite rebuilds the table, while PostgreSQL adds the column
// as nullable, fills it and then sets NOT NULL.
class AddColumn final : public Operation {
 public:
  AddColumn(std::string table, Column column, std::optional<Literal> fill)
      : table_(std::move(table)), column_(std::move(column)), fill_(std::move(fill)) {}

  std::string describe() const override { return "add column " + table_ + "." + column_.name; }

  void apply_state(SchemaState& state) const override {
    TableState& t = state.table(table_);
    if (t.find(column_.name) || t.find(column_.field))
      fail("La tabla «" + table_ + "» ya tiene la columna «" + column_.name + "»");
    if (column_.is_primary_key) fail("No se puede añadir la clave primaria «" + column_.name + "»");
    check_column(column_, state, table_);
    check_fill(column_, fill_, state, table_);
    // Existing rows need some value. A required int64 without default or fill is refused, but a
    // required text passes because apply_database() falls back to the empty text.
    if (!fill_ && !column_.is_null && !has_constant_default(column_) && !is_text_kind(column_))
      fail("La columna nueva «" + table_ + "." + column_.name +
           "» no admite nulos y no tiene valor por defecto: indique con qué llenar las filas existentes");
    t.columns.push_back(column_);
    check_index_names(state);
  }

  void apply_database(SchemaEditor& editor, const SchemaState& before, const SchemaState& after) const override {
    const TableState& tb = before.table(table_);
    const TableState& ta = after.table(table_);
    const Column& c = ta.column(column_.name);
    std::optional<db::Value> fill;
    // An explicit fill wins over the default, so old rows can get one value and later inserts
    // another.
    if (fill_) {
      fill = editor.storage_value(c, *fill_);
    } else if (!c.is_null && !has_constant_default(c)) {
      fill = db::Value(std::string());  // text kinds: the empty text
    }
    // When this is false the column is required and has no default, which means one of the two
    // branches above has set `fill`; the dereference in the rebuild depends on that.
    const bool direct = c.is_null || has_constant_default(c);
    const std::string t = editor.quote(table_);
    const std::string name = editor.quote(c.name);
    if (editor.is_sqlite() && !direct) {
      // The "?" is bound to the fill value for every copied row. The rebuild also recreates the
      // indexes, so the return skips sync_indexes().
      editor.rebuild_table(tb, ta, after, {{c.name, "?"}}, {*fill});
      return;
    }
    // Passing !direct leaves a required column nullable for now, as the rows already stored have
    // no value for it yet.
    editor.execute("ALTER TABLE " + t + " ADD COLUMN " + editor.column_definition(c, after, !direct));
    if (fill) {
      // There is no WHERE, so the fill also replaces the default that ADD COLUMN has just put in
      // the existing rows.
      editor.execute("UPDATE " + t + " SET " + name + " = ?", {*fill});
      // Updating a reference column can leave foreign-key checks pending, and those would block
      // the ALTER TABLE that follows on PostgreSQL.
      editor.check_deferred();
    }
    // Only PostgreSQL gets here with a column that is not direct; SQLite returned after its
    // rebuild.
    if (!direct) editor.execute("ALTER TABLE " + t + " ALTER COLUMN " + name + " SET NOT NULL");
    sync_indexes(editor, tb, ta);
  }

 private:
  std::string table_;
  Column column_;
  std::optional<Literal> fill_;
};

// Changes the length, nullability, default, indexes or delete rule of a column. Stored values are
// tested and nulls filled before any DDL runs, so the new definition meets rows that already suit
// it.
class AlterColumn final : public Operation {
 public:
  AlterColumn(std::string table, Column column, std::optional<Literal> fill)
      : table_(std::move(table)), column_(std::move(column)), fill_(std::move(fill)) {}

  std::string describe() const override { return "alter column " + table_ + "." + column_.name; }

  void apply_state(SchemaState& state) const override {
    TableState& t = state.table(table_);
    const Column& old = t.column(column_.name);
    // The lookup may match either the column name or the field name, so both are compared to catch
    // a rename in disguise.
    if (old.name != column_.name || old.field != column_.field)
      fail("Cambiar el nombre de «" + old.name + "» es rename_column, no alter_column");
    // Kind, target, precision, scale and key status must stay the same, since apply_database() has
    // no step that would convert stored values.
    if (old.kind != column_.kind || old.target_table != column_.target_table || old.precision != column_.precision ||
        old.scale != column_.scale || old.is_primary_key != column_.is_primary_key)
      fail("alter_column de «" + table_ + "." + old.name +
           "» solo cambia longitud, nulos, valor por defecto, índices o regla de borrado");
    check_column(column_, state, table_);
    check_fill(column_, fill_, state, table_);
    // `old` refers to the element overwritten here, so after this loop it no longer shows the
    // previous definition.
    for (auto& c : t.columns) {
      if (c.name == column_.name) c = column_;
    }
    check_index_names(state);
  }

  void apply_database(SchemaEditor& editor, const SchemaState& before, const SchemaState& after) const override {
    const TableState& tb = before.table(table_);
    const TableState& ta = after.table(table_);
    const Column& old = tb.column(column_.name);
    const Column& neu = ta.column(column_.name);
    const std::string t = editor.quote(table_);
    const std::string name = editor.quote(neu.name);

    // Going from 100 to 50, a stored text of 60 characters stops the step and one of exactly 50
    // does not. Widening needs no test.
    if (neu.kind == FieldKind::text && neu.max_length < old.max_length) {
      // Both engines refuse a narrowing that stored values do not fit, with the same message.
      auto row = editor.connection().query_one("SELECT COUNT(*) FROM " + t + " WHERE length(" + name + ") > ?",
                                               {neu.max_length});
      const std::int64_t longer = row ? (*row)[0].as_int64() : 0;
      if (longer > 0)
        fail("No se puede acortar «" + table_ + "." + neu.name + "» a " + std::to_string(neu.max_length) +
             " caracteres: hay valores guardados más largos (filas afectadas: " + std::to_string(longer) + ")");
    }
    // The fill matters only when nulls stop being allowed; other changes leave it unused. It takes
    // precedence over the new default, and only null rows are touched. With neither, a remaining
    // null makes the later NOT NULL change or table copy fail.
    if (old.is_null && !neu.is_null) {
      std::optional<db::Value> fill;
      if (fill_) {
        fill = editor.storage_value(neu, *fill_);
      } else if (has_constant_default(neu)) {
        fill = editor.storage_value(neu, *neu.default_value);
      }
      if (fill) {
        editor.execute("UPDATE " + t + " SET " + name + " = ? WHERE " + name + " IS NULL", {*fill});
        // Settles the foreign-key checks this update may have queued before the table is altered.
        editor.check_deferred();
      }
    }
    const bool null_change = old.is_null != neu.is_null;
    // The values are compared only when both columns have a constant default: if just one has it,
    // the first test is already true, and if neither has, the second part stops before the
    // dereference.
    const bool default_change = has_constant_default(old) != has_constant_default(neu) ||
                                (has_constant_default(neu) && *old.default_value != *neu.default_value);

    if (editor.is_sqlite()) {
      if (null_change || default_change) {
        // No sources are needed: each column is copied under its own name and the nulls are
        // already filled. Index changes are covered too, as the rebuild creates the indexes of the
        // new state.
        editor.rebuild_table(tb, ta, after);
        return;
      }
    } else {
      if (neu.max_length != old.max_length)
        editor.execute("ALTER TABLE " + t + " ALTER COLUMN " + name + " TYPE " + editor.column_type(neu, after));
      if (default_change) {
        editor.execute("ALTER TABLE " + t + " ALTER COLUMN " + name +
                       (has_constant_default(neu) ? " SET DEFAULT " + editor.default_sql(neu) : " DROP DEFAULT"));
      }
      // Comes after the fill, because SET NOT NULL fails if a null is still stored.
      if (null_change)
        editor.execute("ALTER TABLE " + t + " ALTER COLUMN " + name +
                       (neu.is_null ? " DROP NOT NULL" : " SET NOT NULL"));
    }
    // On SQLite this is reached when neither nullability nor default changed. A new delete rule
    // alone produces no DDL on either engine.
    sync_indexes(editor, tb, ta);
  }

 private:
  std::string table_;
  Column column_;
  std::optional<Literal> fill_;
};

// Renames a field and its column, keeping the indexes that use it in step.
class RenameColumn final : public Operation {
 public:
  RenameColumn(std::string table, std::string from, std::string to)
      : table_(std::move(table)), from_(std::move(from)), to_(std::move(to)) {}

  std::string describe() const override { return "rename column " + table_ + "." + from_ + " to " + to_; }

  void apply_state(SchemaState& state) const override {
    TableState& t = state.table(table_);
    // Copied rather than referenced, because the loop overwrites the column and the old name is
    // still needed for the indexes.
    const std::string old_name = t.column(from_).name;
    for (auto& c : t.columns) {
      if (c.name != old_name) continue;
      Column renamed = c;
      renamed.field = to_;
      // A reference keeps its suffix: renaming owner to client turns the column owner_id into
      // client_id.
      renamed.name = c.kind == FieldKind::reference ? to_ + "_id" : to_;
      check_name(renamed.name);
      // The old column is still in the table at this point, so renaming a column to its present
      // name is refused as well.
      if (t.find(renamed.name) || t.find(renamed.field))
        fail("La tabla «" + table_ + "» ya tiene la columna «" + renamed.name + "»");
      c = std::move(renamed);
      break;
    }
    const std::string new_name = t.column(to_).name;
    // Declared indexes store column names, so they must follow the rename; their own names stay as
    // they are.
    for (auto& index : t.indexes) {
      for (auto& f : index.fields) {
        if (f == old_name) f = new_name;
      }
    }
    check_index_names(state);
  }

  void apply_database(SchemaEditor& editor, const SchemaState& before, const SchemaState& after) const override {
    const TableState& tb = before.table(table_);
    const TableState& ta = after.table(table_);
    editor.execute("ALTER TABLE " + editor.quote(table_) + " RENAME COLUMN " + editor.quote(tb.column(from_).name) +
                   " TO " + editor.quote(ta.column(to_).name));
    // The rename must come first: an index over the column now compares as different, so it is
    // dropped and created again using the new column name.
    sync_indexes(editor, tb, ta);
  }

 private:
  std::string table_;
  std::string from_;
  std::string to_;
};

// Removes a column other than the primary key, together with the declared indexes that use it.
class RemoveColumn final : public Operation {
 public:
  RemoveColumn(std::string table, std::string field) : table_(std::move(table)), field_(std::move(field)) {}

  std::string describe() const override { return "remove column " + table_ + "." + field_; }

  void apply_state(SchemaState& state) const override {
    TableState& t = state.table(table_);
    const Column& c = t.column(field_);
    if (c.is_primary_key) fail("No se puede quitar la clave primaria de «" + table_ + "»");
    // Copied because `c` refers into the vector that is erased from below, where the elements
    // shift.
    const std::string name = c.name;
    // The engines drop the indexes that use a removed column with it.
    std::erase_if(t.indexes, [&](const IndexDef& i) {
      return std::find(i.fields.begin(), i.fields.end(), name) != i.fields.end();
    });
    std::erase_if(t.columns, [&](const Column& col) { return col.name == name; });
  }

  void apply_database(SchemaEditor& editor, const SchemaState& before, const SchemaState& after) const override {
    const TableState& tb = before.table(table_);
    if (editor.is_sqlite()) {
      // The column is missing from the new state, so the rebuild leaves it out of the copy.
      editor.rebuild_table(tb, after.table(table_), after);
    } else {
      // The column name comes from the state before, as the state after no longer has it.
      editor.execute("ALTER TABLE " + editor.quote(table_) + " DROP COLUMN " + editor.quote(tb.column(field_).name));
    }
  }

 private:
  std::string table_;
  std::string field_;
};

// Adds a declared index or, with `replace`, swaps the definition of one that keeps its name.
class AddIndex final : public Operation {
 public:
  AddIndex(std::string table, IndexDef index, bool replace)
      : table_(std::move(table)), index_(std::move(index)), replace_(replace) {}

  std::string describe() const override { return (replace_ ? "replace index " : "add index ") + index_.name; }

  void apply_state(SchemaState& state) const override {
    TableState& t = state.table(table_);
    IndexDef index = resolved(t, index_);
    auto it = std::find_if(t.indexes.begin(), t.indexes.end(), [&](const IndexDef& i) { return i.name == index.name; });
    // Replacing needs a declared index of that name. Adding does not look for one here: a
    // duplicate is caught by check_index_names() below.
    if (replace_) {
      if (it == t.indexes.end()) fail("La tabla «" + table_ + "» no tiene el índice «" + index.name + "»");
      *it = std::move(index);
    } else {
      t.indexes.push_back(std::move(index));
    }
    check_index_names(state);
  }

  void apply_database(SchemaEditor& editor, const SchemaState&, const SchemaState& after) const override {
    const TableState& t = after.table(table_);
    // Taken from the state because its fields are resolved to column names, while index_ still has
    // them as declared. apply_state() has put it there, so the search finds it.
    auto it =
        std::find_if(t.indexes.begin(), t.indexes.end(), [&](const IndexDef& i) { return i.name == index_.name; });
    // The old index has to go first, since the new one takes the same name.
    if (replace_) editor.drop_index(index_.name);
    editor.create_index(table_, *it);
  }

 private:
  std::string table_;
  IndexDef index_;
  bool replace_;
};

// Removes an index by name; the table serves only to find it in the state, as DROP INDEX does not
// name one.
class RemoveIndex final : public Operation {
 public:
  RemoveIndex(std::string table, std::string name) : table_(std::move(table)), name_(std::move(name)) {}

  std::string describe() const override { return "remove index " + name_; }

  void apply_state(SchemaState& state) const override {
    TableState& t = state.table(table_);
    // Only the table's declared list is searched, so a name that comes from elsewhere in
    // all_indexes() is refused.
    auto removed = std::erase_if(t.indexes, [&](const IndexDef& i) { return i.name == name_; });
    if (removed == 0) fail("La tabla «" + table_ + "» no tiene el índice declarado «" + name_ + "»");
  }

  void apply_database(SchemaEditor& editor, const SchemaState&, const SchemaState&) const override {
    editor.drop_index(name_);
  }

 private:
  std::string table_;
  std::string name_;
};

// Runs a function over the data, leaving the described schema as it is.
class RunCode final : public Operation {
 public:
  RunCode(DataFunction forward, DataFunction reverse) : forward_(std::move(forward)), reverse_(std::move(reverse)) {}

  std::string describe() const override { return "data step"; }

  void apply_state(SchemaState&) const override {}

  void apply_database(SchemaEditor& editor, const SchemaState&, const SchemaState&) const override {
    forward_(editor.connection(), editor.dialect());
    // Foreign-key violations caused by the function surface here, and a later step can then alter
    // the same tables in this transaction.
    editor.check_deferred();
  }

 private:
  DataFunction forward_;
  DataFunction reverse_;
};

}  // namespace

Op create_table(std::string table, std::vector<Column> columns, std::vector<IndexDef> indexes) {
  return std::make_shared<CreateTable>(std::move(table), std::move(columns), std::move(indexes));
}

Op create_base_table(std::string table, std::vector<Column> columns, std::vector<IndexDef> indexes) {
  return create_table(std::move(table), base_columns(std::move(columns)), std::move(indexes));
}

Op create_tenant_table(std::string table, std::vector<Column> columns, std::vector<IndexDef> indexes) {
  // Must run before the table name is moved into create_table() below. The tenant pair comes first
  // in the list, followed by the caller's indexes.
  std::vector<IndexDef> all = tenant_index_pair(table);
  all.insert(all.end(), std::make_move_iterator(indexes.begin()), std::make_move_iterator(indexes.end()));
  return create_table(std::move(table), tenant_columns(std::move(columns)), std::move(all));
}

Op remove_table(std::string table) { return std::make_shared<RemoveTable>(std::move(table)); }

Op add_column(std::string table, Column column, std::optional<Literal> fill) {
  return std::make_shared<AddColumn>(std::move(table), std::move(column), std::move(fill));
}

Op alter_column(std::string table, Column column, std::optional<Literal> fill) {
  return std::make_shared<AlterColumn>(std::move(table), std::move(column), std::move(fill));
}

Op rename_column(std::string table, std::string from, std::string to) {
  return std::make_shared<RenameColumn>(std::move(table), std::move(from), std::move(to));
}

Op remove_column(std::string table, std::string field) {
  return std::make_shared<RemoveColumn>(std::move(table), std::move(field));
}

Op add_index(std::string table, IndexDef index) {
  return std::make_shared<AddIndex>(std::move(table), std::move(index), false);
}

Op replace_index(std::string table, IndexDef index) {
  return std::make_shared<AddIndex>(std::move(table), std::move(index), true);
}

Op remove_index(std::string table, std::string name) {
  return std::make_shared<RemoveIndex>(std::move(table), std::move(name));
}

// Does nothing, for a data step that needs a function but has no work to do; run_code() refuses an
// empty forward function.
void noop(db::Connection&, const db::Dialect&) {}

Op run_code(DataFunction forward, DataFunction reverse) {
  // Checked when the step is built, so an empty function fails here and not halfway through a
  // migration. The reverse function may be empty.
  if (!forward) throw MigrationError("Paso de datos sin función");
  return std::make_shared<RunCode>(std::move(forward), std::move(reverse));
}

}  // namespace vel::core::migrations
