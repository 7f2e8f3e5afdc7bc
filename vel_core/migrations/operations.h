#pragma once
// The operations a schema step is made of.
//
//   create_table(t, columns, indexes)          a table with its indexes
//   create_base_table(t, columns, indexes)     base columns of BaseModel first
//   create_tenant_table(t, columns, indexes)   those of BaseTenantModel, plus the
//                                              index pair (taller, version_fila)
//                                              and (taller, actualizado_en)
//   remove_table(t)
//   add_column(t, column[, fill])              existing rows get `fill`, else the
//                                              default, else NULL (nullable), else
//                                              the empty text (text kinds)
//   alter_column(t, column[, fill])            the column's new definition, same
//                                              name and kind: text length,
//                                              nullability, default, unique/index
//                                              flags, delete rule; rows that are
//                                              NULL get `fill` (or the default)
//                                              when it stops admitting NULL
//   rename_column(t, from, to)                 fields ("cliente" renames cliente_id)
//   remove_column(t, field)                    with the indexes that use it
//   add_index(t, index) / replace_index(t, index) / remove_index(t, name)
//   run_code(fn[, reverse])                    a data step, given the connection
//                                              and its dialect
//
// Example:
//
//   create_tenant_table("vel_domain_vehiculo", {
//       col::reference("cliente", "vel_domain_cliente", OnDelete::protect),
//       col::text("matricula", 15),
//       col::text("combustible", 10).def("gasolina"),
//   }, {live_unique("uniq_vehiculo_matricula_por_taller", {"taller", "matricula"})}),
//   add_column("vel_domain_vehiculo", col::text("carroceria", 20).def("turismo")),
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/db/connection.h"
#include "vel_core/migrations/editor.h"
#include "vel_core/migrations/schema.h"

namespace vel::core::migrations {

class Operation {
 public:
  virtual ~Operation() = default;

  // "create table vel_domain_taller", for messages.
  virtual std::string describe() const = 0;
  // Brings `state` to the schema after the operation; MigrationError when the
  // operation does not fit it (unknown table, duplicate column...).
  virtual void apply_state(SchemaState& state) const = 0;
  // Changes the database from `before` to `after`, the states around it.
  virtual void apply_database(SchemaEditor& editor, const SchemaState& before, const SchemaState& after) const = 0;
};

using Op = std::shared_ptr<const Operation>;

Op create_table(std::string table, std::vector<Column> columns, std::vector<IndexDef> indexes = {});
Op create_base_table(std::string table, std::vector<Column> columns, std::vector<IndexDef> indexes = {});
Op create_tenant_table(std::string table, std::vector<Column> columns, std::vector<IndexDef> indexes = {});
Op remove_table(std::string table);

Op add_column(std::string table, Column column, std::optional<Literal> fill = std::nullopt);
Op alter_column(std::string table, Column column, std::optional<Literal> fill = std::nullopt);
Op rename_column(std::string table, std::string from, std::string to);
Op remove_column(std::string table, std::string field);

Op add_index(std::string table, IndexDef index);
Op replace_index(std::string table, IndexDef index);
Op remove_index(std::string table, std::string name);

using DataFunction = std::function<void(db::Connection&, const db::Dialect&)>;
// The reverse of a data step that leaves the data as it is.
void noop(db::Connection&, const db::Dialect&);
// `reverse` documents how the step is undone; schema steps are only applied forwards.
Op run_code(DataFunction forward, DataFunction reverse = {});

}  // namespace vel::core::migrations
