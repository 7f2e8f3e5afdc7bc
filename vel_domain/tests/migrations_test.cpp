// The domain's schema steps on SQLite (file and memory) and PostgreSQL: the
// schema a fresh database ends with, upgrades from earlier steps, the slug
// backfill of 0013 and the live-row rules at the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/platform_chains.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/migrations/chain.h"
#include "vel_domain/migrations/tables.h"

namespace db = vel::core::db;
namespace mig = vel::core::migrations;
namespace tbl = vel::domain::tables;
using vel::domain::migrations::domain_chain;

namespace {

// 2024-05-01 00:00 UTC.
constexpr std::int64_t kInstant = 1714521600000000;

// Pads the number to twelve digits, so uuid_n(20) ends in 000000000020. The same number gives the
// same id, which lets a test name a row before it is inserted and again when reading it back. An
// int prints at most eleven characters, so the padding count stays positive.
std::string uuid_n(int n) {
  std::string tail = std::to_string(n);
  return "018f0000-0000-7000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

// The comma goes in only once something has been written, so {"taller_id", "slug"} becomes
// "taller_id,slug" and an empty list gives the empty text.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Holds what the engine's own catalogue reports. default_sql is the SQL text of the default, so a
// column whose default is the empty string has the quotes in it and differs from a column with no
// default, where it is empty.
struct ColumnInfo {
  std::string name;
  std::string type;
  bool not_null = false;
  std::string default_sql;
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::string condition;  // "borrado_en IS NULL" for a live-row rule, empty when unconditional
};

// One table as read from the database. Column, index and reference data come in the same shape
// from both engines, so the checks below need few engine branches.
struct TableInfo {
  std::vector<ColumnInfo> columns;
  std::vector<IndexInfo> indexes;
  std::vector<std::string> references;  // "column -> table"

  // The match is exact, in number and order of columns: an index on (taller_id, version_fila, id)
  // would not count as one on (taller_id, version_fila).
  bool has_index_on(const std::vector<std::string>& cols) const {
    return std::any_of(indexes.begin(), indexes.end(), [&](const IndexInfo& i) { return i.columns == cols; });
  }
  // Looks at the first column alone, so a composite index counts too. That is the useful test for
  // a lookup by one column, which a B-tree serves from its leading column.
  bool has_index_leading(const std::string& col) const {
    return std::any_of(indexes.begin(), indexes.end(),
                       [&](const IndexInfo& i) { return !i.columns.empty() && i.columns.front() == col; });
  }
  // The pointer goes into this object's own vector, so it holds only while the TableInfo lives
  // unchanged. A name that is absent gives nullptr, which callers have to check.
  const ColumnInfo* column(const std::string& name) const {
    for (const auto& c : columns)
      if (c.name == name) return &c;
    return nullptr;
  }
};

using Schema = std::map<std::string, TableInfo>;

// "(borrado_en IS NULL)", "\"borrado_en\" IS NULL" -> "borrado_en IS NULL".
std::string normalise_condition(std::string s) {
  // Drops all quotes and parentheses, grouping ones included. This is enough for conditions as
  // simple as a single null test, but two conditions that differ only in grouping would compare
  // equal.
  std::erase_if(s, [](char c) { return c == '"' || c == '(' || c == ')'; });
  return s;
}

// One line per column, index and reference, so two schemas compare with a readable difference.
std::vector<std::string> lines(const Schema& schema) {
  std::vector<std::string> out;
  for (const auto& [table, info] : schema) {
    // Columns keep their order in the table and are not sorted, so an upgrade that puts a column
    // in another position than a fresh database does shows as a difference.
    for (const auto& c : info.columns)
      out.push_back(table + "." + c.name + " " + c.type + (c.not_null ? " NOT NULL" : "") + " DEFAULT " +
                    c.default_sql);
    // Indexes and references are gathered apart and sorted, because the catalogue queries that
    // list them have no ORDER BY and their order may vary between two databases with the same
    // schema.
    std::vector<std::string> rest;
    for (const auto& i : info.indexes)
      rest.push_back(table + " index " + i.name + " (" + join(i.columns) + ")" + (i.unique ? " unique" : "") +
                     (i.condition.empty() ? "" : " where " + i.condition));
    for (const auto& r : info.references) rest.push_back(table + " reference " + r);
    std::sort(rest.begin(), rest.end());
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

const std::string kTaller(tbl::kTaller);
const std::string kTallerId = uuid_n(1);

// Runs each test on the engine given as parameter. The helpers fall in three groups: migrating to
// a chosen step, reading the schema back from the engine's catalogue, and writing rows with plain
// SQL. The rows go round the record classes because at an early step the tables still lack columns
// that come later.
class DomainSchema : public db::dbtest::DbTest {
 protected:
  // The platform chains and the domain chain up to the step whose name starts with `last` (all when empty).
  static mig::ChainRegistry registry_upto(std::string_view last = {}) {
    // A new registry for each call, apart from the global one, so cutting the chain short for one
    // test has no effect on another. The platform chains must be present because the domain's
    // profile step comes after the user table.
    mig::ChainRegistry r;
    mig::add_platform_chains(r);
    mig::Chain chain = domain_chain();
    if (!last.empty()) {
      // The first name with the prefix wins, so "0012" is enough to find "0012_fotoorden". An
      // unknown prefix throws; otherwise a typing mistake would quietly run the whole chain and
      // the test would upgrade nothing.
      auto it = std::find_if(chain.steps.begin(), chain.steps.end(),
                             [&](const mig::Step& s) { return s.name.starts_with(last); });
      if (it == chain.steps.end()) throw std::logic_error("no such step");
      // Erases from the step after the match, so the named step itself is still applied.
      chain.steps.erase(it + 1, chain.steps.end());
    }
    r.add(std::move(chain));
    return r;
  }

  // Upgrades are played by calling this twice on one database: first with a stop, then with no
  // argument, when the steps already recorded are left alone and the remaining ones run.
  void migrate_to(std::string_view last = {}) { mig::migrate(conn(), registry_upto(last)); }

  // Steps of the platform chains are recorded in the same place and are skipped by app. Comparing
  // names as text finds the latest step because they start with a number of four digits with
  // leading zeros. With no domain step applied the result is empty.
  std::string last_domain_step() {
    std::string last;
    for (const auto& ref : mig::applied_steps(conn()))
      if (ref.app == "vel_domain") last = std::max(last, ref.name);
    return last;
  }

  std::vector<std::string> domain_tables() {
    std::vector<std::string> out;
    // An underscore matches any character in LIKE, hence the backslashes. PostgreSQL takes the
    // backslash as escape character by default, while SQLite has no default and needs the ESCAPE
    // clause.
    const char* sql = is_pg() ? "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                "current_schema() AND table_name LIKE 'vel\\_domain\\_%'"
                              : "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE "
                                "'vel\\_domain\\_%' ESCAPE '\\'";
    for (auto row : conn().query(sql)) out.push_back(row[0].as_text());
    // Sorting here instead of in SQL keeps the order independent of the database's collation.
    std::sort(out.begin(), out.end());
    return out;
  }

  TableInfo read_table(const std::string& table) {
    TableInfo t;
    if (is_pg()) {
      // Length, precision and scale are turned into text with 0 for null, so each cell can be read
      // the same way. ORDER BY ordinal_position gives the table order that the schema comparison
      // relies on.
      for (auto row :
           conn().query("SELECT column_name, data_type, CAST(COALESCE(character_maximum_length, 0) AS TEXT), "
                        "CAST(COALESCE(numeric_precision, 0) AS TEXT), CAST(COALESCE(numeric_scale, 0) AS TEXT), "
                        "is_nullable, COALESCE(column_default, '') FROM information_schema.columns "
                        "WHERE table_schema = current_schema() AND table_name = ? ORDER BY ordinal_position",
                        {table})) {
        std::string type = row[1].as_text();
        // The catalogue keeps the length apart from the type name, so it is put back: "character
        // varying" with 20 becomes "character varying(20)". Zero means that the type has no length
        // limit.
        if (row[2].as_text() != "0") type += "(" + row[2].as_text() + ")";
        // Only numeric gets its precision and scale, because PostgreSQL also reports a precision
        // for integer columns, where it would be noise.
        if (type == "numeric") type += "(" + row[3].as_text() + "," + row[4].as_text() + ")";
        t.columns.push_back({row[0].as_text(), type, row[5].as_text() == "NO", row[6].as_text()});
      }
      // The key columns are stored as an array of attribute numbers. WITH ORDINALITY keeps each
      // one's position, and string_agg orders by it, so the names come out in index order and not
      // in table order. Primary keys are left out, as they are in the SQLite branch.
      for (auto row : conn().query(
               "SELECT i.relname, ix.indisunique, COALESCE(pg_get_expr(ix.indpred, ix.indrelid), ''), "
               "(SELECT string_agg(a.attname, ',' ORDER BY k.ord) FROM unnest(ix.indkey) WITH ORDINALITY "
               "AS k(attnum, ord) JOIN pg_attribute a ON a.attrelid = ix.indrelid AND a.attnum = k.attnum) "
               "FROM pg_index ix JOIN pg_class i ON i.oid = ix.indexrelid JOIN pg_class c ON c.oid = ix.indrelid "
               "JOIN pg_namespace n ON n.oid = c.relnamespace "
               "WHERE n.nspname = current_schema() AND c.relname = ? AND NOT ix.indisprimary",
               {table})) {
        IndexInfo i{row[0].as_text(), {}, row[1].as_bool(), normalise_condition(row[2].as_text())};
        std::string cols = row[3].as_text();
        // Splits the list at its commas. For "taller_id,slug" the first pass takes positions 0 to
        // 8 and moves start to 10; the second finds no comma, takes the rest up to 14 and sets
        // start to 15, which ends the loop.
        for (std::size_t start = 0; start <= cols.size();) {
          std::size_t end = cols.find(',', start);
          if (end == std::string::npos) end = cols.size();
          i.columns.push_back(cols.substr(start, end - start));
          start = end + 1;
        }
        t.indexes.push_back(std::move(i));
      }
      // Reads the first column of each foreign key only, so a key over several columns would be
      // listed by its leading one.
      for (auto row :
           conn().query("SELECT a.attname, f.relname FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid "
                        "JOIN pg_class f ON f.oid = k.confrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
                        "JOIN pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = k.conkey[1] "
                        "WHERE k.contype = 'f' AND n.nspname = current_schema() AND c.relname = ?",
                        {table}))
        t.references.push_back(row[0].as_text() + " -> " + row[1].as_text());
    } else {
      for (auto row : conn().query(
               "SELECT name, type, \"notnull\", COALESCE(dflt_value, '') FROM pragma_table_info(?) ORDER BY cid",
               {table}))
        t.columns.push_back({row[0].as_text(), row[1].as_text(), row[2].as_bool(), row[3].as_text()});
      // An index that SQLite makes for a UNIQUE constraint has no SQL text in sqlite_master, so
      // the text may be null and falls back to empty. Indexes of origin 'pk' are dropped to match
      // the PostgreSQL query.
      for (auto row :
           conn().query("SELECT l.name, l.\"unique\", l.partial, COALESCE(m.sql, '') FROM pragma_index_list(?) l "
                        "LEFT JOIN sqlite_master m ON m.type = 'index' AND m.name = l.name WHERE l.origin <> 'pk'",
                        {table})) {
        IndexInfo i{row[0].as_text(), {}, row[1].as_bool(), ""};
        // SQLite tells that an index is partial but not its condition, so that is cut from the
        // CREATE INDEX text. The 7 skips the length of " WHERE " itself. A partial index has such
        // a clause, so the search has something to find.
        if (row[2].as_bool()) {
          const std::string sql = row[3].as_text();
          i.condition = normalise_condition(sql.substr(sql.rfind(" WHERE ") + 7));
        }
        // seqno is the position within the index; without this order the column lists could not be
        // compared with has_index_on or the expected lists.
        for (auto c : conn().query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {i.name}))
          i.columns.push_back(c[0].as_text());
        t.indexes.push_back(std::move(i));
      }
      for (auto row : conn().query("SELECT \"from\", \"table\" FROM pragma_foreign_key_list(?)", {table}))
        t.references.push_back(row[0].as_text() + " -> " + row[1].as_text());
    }
    return t;
  }

  // The map sorts by table name, so the text made from two schemas lists the tables in the same
  // order.
  Schema read_schema() {
    Schema s;
    for (const auto& table : domain_tables()) s[table] = read_table(table);
    return s;
  }

  // Inserts a row; required text columns without a default that `values`
  // leaves out get the empty text, as the record layer would write them.
  void insert(std::string_view table, std::vector<std::pair<std::string, db::Value>> values) {
    const std::string name(table);
    // The columns are read from the database on each insert, so the same helper works at step 0009
    // and at the last one: a column that does not exist yet is not filled. The loop runs over a
    // member of the returned temporary, which the language keeps alive until the loop ends.
    for (const auto& c : read_table(name).columns) {
      const bool given = std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == c.name; });
      // Covers the spellings of both engines: "varchar(...)" and "TEXT" as declared in SQLite,
      // "character varying(...)" and "text" as PostgreSQL reports them.
      const bool text = c.type.starts_with("varchar") || c.type == "TEXT" || c.type.starts_with("character varying") ||
                        c.type == "text";
      // Columns with a default are left to the database, so that the defaults themselves are put
      // to the test. A required number, date or reference is not filled in; the caller must give
      // it or the insert fails.
      if (!given && c.not_null && c.default_sql.empty() && text) values.emplace_back(c.name, "");
    }
    std::string cols, marks;
    std::vector<db::Value> params;
    // Names, marks and parameters are built in one pass, so the n-th mark belongs to the n-th
    // name. The values are moved out, and the vector is not read again after the loop.
    for (auto& [col, value] : values) {
      cols += (cols.empty() ? "" : ", ") + col;
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(std::move(value));
    }
    conn().execute("INSERT INTO " + name + " (" + cols + ") VALUES (" + marks + ")", params);
  }

  // The one fixed instant in the form the engine at hand stores, so stamps do not depend on the
  // clock.
  db::Value at() const { return dialect().instant_to_db(kInstant); }

  // A workshop has no taller_id of its own, which is why it does not go through insert_tenant. It
  // must exist before any row that refers to it.
  void insert_taller(const std::string& id) {
    insert(tbl::kTaller, {{"id", id},
                          {"creado_en", at()},
                          {"actualizado_en", at()},
                          {"nombre_comercial", "Taller"},
                          {"razon_social", "Taller SL"},
                          {"nif", "B00000000"}});
  }

  // A workshop row: id, stamps, workshop, then `own`.
  void insert_tenant(std::string_view table, const std::string& id, const std::string& taller,
                     std::vector<std::pair<std::string, db::Value>> own) {
    // The shared columns go in front of the caller's. The caller must not give one of these four
    // again, or the INSERT would name the column twice; others, such as version_fila or
    // borrado_en, are free to be given.
    own.insert(own.begin(), {{"id", id}, {"creado_en", at()}, {"actualizado_en", at()}, {"taller_id", taller}});
    insert(table, std::move(own));
  }

  // Table and column names cannot be bound, so they are joined into the SQL, while the id is a
  // parameter. A missing row throws, so it cannot be taken for a null value in the column.
  db::Value read(std::string_view table, const std::string& id, const std::string& column) {
    auto row = conn().query_one("SELECT " + column + " FROM " + std::string(table) + " WHERE id = ?", {id});
    if (!row) throw std::logic_error("no row");
    return (*row)[0];
  }
};

TEST(DomainChain, HasTheFortyFiveStepsAndWaitsForTheUserTable) {
  // Compared in full and in order: adding, renaming or moving a step fails here until the list
  // follows. Names matter because a database records the steps it has applied by app and name.
  const std::vector<std::string> expected = {
      "0001_initial",
      "0002_articulo_serie_vehiculo",
      "0003_factura_ordenreparacion_lineadocumento_and_more",
      "0004_articulo_precio_compra_proveedor_and_more",
      "0005_registromantenimiento",
      "0006_cita",
      "0007_marcavehiculo_modelovehiculo_and_more",
      "0008_cliente_codigo_postal_cliente_consentimiento_en_and_more",
      "0009_presupuesto_lineadocumento_presupuesto_and_more",
      "0010_ordenreparacion_tipo",
      "0011_ordenreparacion_informe_tecnico_and_more",
      "0012_fotoorden",
      "0013_catalogo_slug_combustibles",
      "0014_marcavehiculo_logo",
      "0015_pedidoproveedor_lineapedidoproveedor_and_more",
      "0016_movimientostock",
      "0017_familiaproducto_tipoproducto_ubicacionproducto",
      "0018_alter_tipoproducto_codigo",
      "0019_lineadocumento_aprobada_and_more",
      "0020_perfilusuario",
      "0021_alter_cita_estado_alter_cita_origen_mensajecliente",
      "0022_factura_archivo_emision_externa",
      "0023_cita_estado_propuesta",
      "0024_taller_logo_horario",
      "0025_cobro_factura",
      "0026_presupuesto_decision_portal",
      "0027_consulta_matricula",
      "0028_alter_consultamatricula_options_and_more",
      "0029_ordenreparacion_fecha_estimada_pieza_and_more",
      "0030_alter_ordenreparacion_estado_and_more",
      "0031_taller_telefono_fijo",
      "0032_plantillaimportexport",
      "0033_taller_matriculaapi_usuario",
      "0034_bloqueoagenda",
      "0035_taller_facturacion_origen_taller_serie_pc_and_more",
      "0036_puntoinspeccion_severidad_taller_estilo_inspeccion_and_more",
      "0037_factura_base_rectificada_factura_cuota_rectificada_and_more",
      "0038_factura_fecha_operacion",
      "0039_taller_permitir_simplificadas",
      "0040_ajusteinterno",
      "0041_cliente_activo",
      "0042_fotopresupuesto",
      "0043_cliente_importado_de_cliente_importado_ref_and_more",
      "0044_cliente_direccion_facturacion_and_more",
      "0045_indices_listados",
      "0046_indices_articulos",
      "0047_indices_pendientes",
  };
  const mig::Chain chain = domain_chain();
  std::vector<std::string> names;
  for (const auto& s : chain.steps) names.push_back(s.name);
  EXPECT_EQ(names, expected);

  // Registered at start-up next to the platform chains, after the user table.
  vel::domain::migrations::register_chain();
  std::vector<std::string> plan;
  for (const mig::Step* s : mig::registry().plan()) plan.push_back(s->ref().label());
  // A label that is not in the plan gives the plan's size, not an error. That is why the domain
  // chain's last step is first asserted to lie below the size; a missing user table step would
  // likewise fail the comparison after it.
  const auto pos = [&](const std::string& label) { return std::find(plan.begin(), plan.end(), label) - plan.begin(); };
  ASSERT_LT(pos("vel_domain.0047_indices_pendientes"), static_cast<long>(plan.size()));
  EXPECT_LT(pos("auth.0001_initial"), pos("vel_domain.0020_perfilusuario"));
}

TEST_P(DomainSchema, FreshDatabaseHasTheRecordTablesRulesAndIndexes) {
  migrate_to();
  const Schema schema = read_schema();

  // The tables without the index pair on version_fila and actualizado_en. With 35 tables in all,
  // these three leave the 32 counted further down.
  const std::set<std::string> no_pair = {kTaller, std::string(tbl::kAjusteInterno),
                                         std::string(tbl::kConsultaMatricula)};
  const std::set<std::string> tables = {kTaller,
                                        "vel_domain_cliente",
                                        "vel_domain_vehiculo",
                                        "vel_domain_marcavehiculo",
                                        "vel_domain_modelovehiculo",
                                        "vel_domain_ordenreparacion",
                                        "vel_domain_tareaorden",
                                        "vel_domain_fotoorden",
                                        "vel_domain_notaorden",
                                        "vel_domain_puntoinspeccion",
                                        "vel_domain_presupuesto",
                                        "vel_domain_fotopresupuesto",
                                        "vel_domain_lineadocumento",
                                        "vel_domain_articulo",
                                        "vel_domain_movimientostock",
                                        "vel_domain_proveedor",
                                        "vel_domain_preciocompraproveedor",
                                        "vel_domain_pedidoproveedor",
                                        "vel_domain_lineapedidoproveedor",
                                        "vel_domain_familiaproducto",
                                        "vel_domain_ubicacionproducto",
                                        "vel_domain_tipoproducto",
                                        "vel_domain_cita",
                                        "vel_domain_bloqueoagenda",
                                        "vel_domain_avisosilenciado",
                                        "vel_domain_registromantenimiento",
                                        "vel_domain_mensajecliente",
                                        "vel_domain_perfilusuario",
                                        "vel_domain_imagenbranding",
                                        "vel_domain_asignacionbranding",
                                        "vel_domain_plantillaimportexport",
                                        "vel_domain_ajusteinterno",
                                        "vel_domain_serie",
                                        "vel_domain_factura",
                                        "vel_domain_consultamatricula"};
  // A set silently drops a repeated name, so the count guards the list above against a line copied
  // twice. It stops the test, since the remaining checks build on that list.
  ASSERT_EQ(tables.size(), 35u);
  std::set<std::string> found;
  for (const auto& [name, info] : schema) found.insert(name);
  EXPECT_EQ(found, tables);

  // Every unique index: the 17 live-row rules, the key of AjusteInterno and the profile's one-to-one user.
  std::set<std::string> unique;
  // Indexes with a condition are written with their name; those without one are written with table
  // and columns only, so the engines are free to name them differently. Comparing whole sets means
  // that an extra unique index fails as well as a missing one.
  for (const auto& [table, info] : schema) {
    for (const auto& i : info.indexes) {
      if (!i.unique) continue;
      unique.insert(i.condition.empty() ? table + " (" + join(i.columns) + ")"
                                        : table + " " + i.name + " (" + join(i.columns) + ") " + i.condition);
    }
  }
  const std::string live = " borrado_en IS NULL";
  const std::set<std::string> expected_unique = {
      "vel_domain_articulo uniq_articulo_referencia_por_taller (taller_id,referencia)" + live,
      "vel_domain_avisosilenciado uniq_aviso_silenciado_por_taller (taller_id,vehiculo_id,motivo)" + live,
      "vel_domain_asignacionbranding uniq_asignacion_branding_destino_por_taller (taller_id,destino)" + live,
      "vel_domain_marcavehiculo uniq_marca_slug_por_taller (taller_id,slug)" + live,
      "vel_domain_modelovehiculo uniq_modelo_slug_por_marca_taller (taller_id,marca_id,slug)" + live,
      "vel_domain_factura uniq_factura_numero_completo_por_taller (taller_id,numero_completo)" + live,
      "vel_domain_plantillaimportexport uniq_plantilla_importexport_por_taller (taller_id,modo,nombre)" + live,
      "vel_domain_familiaproducto uniq_familia_producto_nombre_por_taller (taller_id,nombre)" + live,
      "vel_domain_ubicacionproducto uniq_ubicacion_producto_nombre_por_taller (taller_id,nombre)" + live,
      "vel_domain_tipoproducto uniq_tipo_producto_codigo_por_taller (taller_id,codigo)" + live,
      "vel_domain_tipoproducto uniq_tipo_producto_nombre_por_taller (taller_id,nombre)" + live,
      "vel_domain_ordenreparacion uniq_or_numero_por_taller (taller_id,numero)" + live,
      "vel_domain_pedidoproveedor uniq_pedido_proveedor_numero_por_taller (taller_id,numero)" + live,
      "vel_domain_presupuesto uniq_presupuesto_numero_por_taller (taller_id,numero)" + live,
      "vel_domain_serie uniq_serie_codigo_ejercicio_por_taller (taller_id,codigo,anio_ejercicio)" + live,
      "vel_domain_vehiculo uniq_vehiculo_matricula_por_taller (taller_id,matricula)" + live,
      "vel_domain_perfilusuario uniq_perfil_telefono_por_taller (taller_id,telefono_login)" + live,
      "vel_domain_ajusteinterno (clave)",
      "vel_domain_perfilusuario (user_id)",
  };
  EXPECT_EQ(unique, expected_unique);

  // The named indexes: two over every row, and those of the staff lists over
  // the live rows only.
  struct Named {
    // What is expected of one index that is not unique; an empty condition stands for an index
    // over every row.
    std::string table, name;
    std::vector<std::string> columns;
    std::string condition;
  };
  for (const Named& n :
       {Named{"vel_domain_mensajecliente", "idx_mensaje_cliente_creado", {"cliente_id", "creado_en"}, ""},
        Named{"vel_domain_consultamatricula", "idx_consulta_matricula", {"taller_id", "matricula"}, ""},
        Named{"vel_domain_cliente",
              "idx_cliente_listado",
              {"taller_id", "activo", "nombre", "apellidos", "id"},
              "borrado_en IS NULL"},
        Named{"vel_domain_ordenreparacion",
              "idx_or_fecha_apertura",
              {"taller_id", "fecha_apertura"},
              "borrado_en IS NULL"},
        Named{"vel_domain_articulo",
              "idx_articulo_listado",
              {"taller_id", "descripcion", "id"},
              "borrado_en IS NULL"},
        Named{"vel_domain_articulo",
              "idx_articulo_stock_minimo",
              {"taller_id", "stock_minimo", "stock_actual"},
              "borrado_en IS NULL"},
        Named{"vel_domain_mensajecliente",
              "idx_mensaje_leido_taller",
              {"taller_id", "leido_taller"},
              "borrado_en IS NULL"},
        Named{"vel_domain_cita", "idx_cita_estado", {"taller_id", "estado"}, "borrado_en IS NULL"}}) {
    const auto& idx = schema.at(n.table).indexes;
    auto it = std::find_if(idx.begin(), idx.end(), [&](const IndexInfo& i) { return i.name == n.name; });
    // Must be an ASSERT: with no such index the iterator is the end, and the lines below would
    // read through it.
    ASSERT_NE(it, idx.end()) << n.name;
    // The order of the columns is part of the check. An index such as (taller_id, descripcion, id)
    // can return one workshop's rows sorted by descripcion, which the same columns in another
    // order could not.
    EXPECT_EQ(it->columns, n.columns);
    EXPECT_FALSE(it->unique);
    EXPECT_EQ(it->condition, n.condition) << n.name;
  }

  // The index pair on every workshop table but ConsultaMatricula; every
  // reference column leads an index.
  int with_pair = 0;
  for (const auto& [table, info] : schema) {
    // Both indexes are needed for a table to count. The comparison works in both directions: a
    // workshop table that lacks one fails, and so does an excepted table that has gained both.
    const bool pair =
        info.has_index_on({"taller_id", "version_fila"}) && info.has_index_on({"taller_id", "actualizado_en"});
    EXPECT_EQ(pair, !no_pair.count(table)) << table;
    with_pair += pair;
    // The column name is the text before the first blank, "cliente_id" in "cliente_id ->
    // vel_domain_cliente". Neither engine creates an index on a referencing column by itself, so a
    // new foreign key needs one in its step; otherwise deleting the row it points to would scan
    // the table.
    for (const auto& ref : info.references)
      EXPECT_TRUE(info.has_index_leading(ref.substr(0, ref.find(' ')))) << table << " " << ref;
  }
  EXPECT_EQ(with_pair, 32);
  for (const char* table :
       {"vel_domain_cliente", "vel_domain_vehiculo", "vel_domain_ordenreparacion", "vel_domain_presupuesto"})
    EXPECT_TRUE(schema.at(table).has_index_leading("importado_de")) << table;

  // Widths the later steps changed, where the database enforces them (SQLite
  // keeps the declared type of the column as first created); the node-local
  // table without base columns.
  struct Width {
    // The suffix is the length as read_table writes it, so "(10)" fits "character varying(10)".
    const char* table;
    const char* column;
    const char* suffix;
  };
  for (const Width& w :
       {Width{"vel_domain_cita", "origen", "(10)"}, Width{"vel_domain_vehiculo", "combustible", "(20)"},
        Width{"vel_domain_ordenreparacion", "estado", "(22)"}, Width{"vel_domain_presupuesto", "estado", "(22)"},
        Width{"vel_domain_tipoproducto", "codigo", "(10)"}}) {
    // On SQLite only the presence of the column is checked. ASSERT comes first because the type is
    // read through the pointer.
    const ColumnInfo* c = schema.at(w.table).column(w.column);
    ASSERT_NE(c, nullptr) << w.table << "." << w.column;
    if (is_pg()) {
      EXPECT_TRUE(c->type.ends_with(w.suffix)) << w.table << "." << w.column << " " << c->type;
    }
  }
  std::vector<std::string> ajuste;
  // The names are taken in table order, so this fails on an added column as well as on a missing
  // or moved one.
  for (const auto& c : schema.at("vel_domain_ajusteinterno").columns) ajuste.push_back(c.name);
  EXPECT_EQ(ajuste, (std::vector<std::string>{"id", "clave", "valor", "actualizado_en"}));
  EXPECT_EQ(schema.at("vel_domain_perfilusuario").references.size(), 3u);  // taller, user, cliente
}

TEST_P(DomainSchema, EveryEarlierStepUpgradesToTheFreshSchema) {
  migrate_to();
  const std::vector<std::string> fresh = lines(read_schema());
  // Each start is a database that stopped at that step. Starting points on both sides of a step
  // that changes existing tables show that the route taken does not alter the result.
  for (const char* start : {"0009", "0012", "0020", "0028", "0036", "0043", "0044", "0045"}) {
    SCOPED_TRACE(start);
    // Replaces the fixture's database, so the calls below work on an empty one and no step is left
    // over from the previous round. The fresh schema was kept as plain text and outlives its
    // database.
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    migrate_to(start);
    // The tables must hold rows during the upgrade: a required column added without a default
    // works on an empty table and fails on a filled one.
    insert_taller(kTallerId);
    insert_tenant(tbl::kCliente, uuid_n(2), kTallerId, {{"nombre", "Ana"}});
    migrate_to();
    EXPECT_EQ(last_domain_step(), "0047_indices_pendientes");
    // Compares columns, types, defaults, indexes and references at once, and a failure prints the
    // lines of both sides.
    EXPECT_EQ(lines(read_schema()), fresh);
  }
}

TEST_P(DomainSchema, OldRowsGetTheDefaultsAndTheCatalogueItsSlugs) {
  // The rows below are written while the later columns are still missing, so their values after
  // the upgrade can come only from defaults or from a backfill.
  migrate_to("0009");
  const std::string cliente = uuid_n(2), vehiculo = uuid_n(3), orden = uuid_n(4), serie = uuid_n(5),
                    factura = uuid_n(6), presupuesto = uuid_n(7);
  insert_taller(kTallerId);
  insert_tenant(tbl::kCliente, cliente, kTallerId, {{"nombre", "Ana"}});
  // combustible gets a value here to show that the upgrade keeps what a row already holds, next to
  // carroceria, which is left out and must end as "turismo".
  insert_tenant(tbl::kVehiculo, vehiculo, kTallerId,
                {{"cliente_id", cliente}, {"matricula", "1234ABC"}, {"combustible", "diesel"}});
  insert_tenant(tbl::kOrdenReparacion, orden, kTallerId,
                {{"numero", 1}, {"cliente_id", cliente}, {"vehiculo_id", vehiculo}, {"fecha_apertura", at()}});
  insert_tenant(tbl::kSerie, serie, kTallerId, {{"codigo", "F"}, {"anio_ejercicio", 2024}});
  insert_tenant(
      tbl::kFactura, factura, kTallerId,
      {{"serie_id", serie}, {"numero", 1}, {"numero_completo", "F-2024-00001"}, {"fecha_expedicion", "2024-05-01"}});
  insert_tenant(tbl::kPresupuesto, presupuesto, kTallerId,
                {{"numero", 1}, {"cliente_id", cliente}, {"vehiculo_id", vehiculo}, {"fecha", "2024-05-01"}});
  // Brands: accents, a trailing blank, a tombstone, a name whose slug is longer than 80.
  std::string ligatures, long_slug;
  // Fifty characters of three bytes each, which decompose to 150 letters. The name is thus shorter
  // than the slug limit while its slug is longer, so the cut has to come after decomposition.
  for (int i = 0; i < 50; ++i) ligatures += "\xEF\xAC\x83";  // U+FB03, "ffi" once decomposed
  for (int i = 0; i < 50; ++i) long_slug += "ffi";
  // The expected slug is cut at 80: 26 whole groups of "ffi" make 78 letters, and the last two are
  // "ff".
  long_slug.resize(80);
  const std::string citroen = uuid_n(10), skoda = uuid_n(11), mercedes = uuid_n(12), largo = uuid_n(13),
                    c4 = uuid_n(20);
  // The version is set to 3, not left at its default, so that a backfill which raised or reset it
  // would show.
  insert_tenant(tbl::kMarcaVehiculo, citroen, kTallerId, {{"nombre", "Citroën"}, {"version_fila", 3}});
  insert_tenant(tbl::kMarcaVehiculo, skoda, kTallerId, {{"nombre", "Škoda "}});
  // A deleted brand gets its slug as well, although the live-row index does not cover it.
  insert_tenant(tbl::kMarcaVehiculo, mercedes, kTallerId, {{"nombre", "Mercedes-Benz"}, {"borrado_en", at()}});
  insert_tenant(tbl::kMarcaVehiculo, largo, kTallerId, {{"nombre", ligatures}});
  insert_tenant(tbl::kModeloVehiculo, c4, kTallerId, {{"marca_id", citroen}, {"nombre", "C4 Picasso"}});
  // Read back from the database before the upgrade, so the later comparison is between two values
  // that took the same path, whatever form the engine stores them in.
  const db::Value stamp_before = read(tbl::kMarcaVehiculo, citroen, "actualizado_en");

  migrate_to();
  ASSERT_EQ(last_domain_step(), "0047_indices_pendientes");

  struct Expected {
    std::string_view table;
    std::string id;
    const char* column;
    db::Value value;
  };
  // The rows inserted above give values for combustible, nombre and version_fila among others; the
  // rest of this list is what the chain itself must supply, such as "averia" as tipo of an order
  // that was stored without one.
  const std::vector<Expected> cases = {
      {tbl::kOrdenReparacion, orden, "tipo", "averia"},
      {tbl::kOrdenReparacion, orden, "prioridad", "normal"},
      {tbl::kOrdenReparacion, orden, "estado", "abierta"},
      {tbl::kVehiculo, vehiculo, "carroceria", "turismo"},
      {tbl::kVehiculo, vehiculo, "combustible", "diesel"},
      {tbl::kFactura, factura, "estado_cobro", "pendiente"},
      {tbl::kFactura, factura, "medio_cobro", ""},
      {tbl::kTaller, kTallerId, "facturacion_origen", "ambos"},
      {tbl::kTaller, kTallerId, "serie_pc", "F"},
      {tbl::kTaller, kTallerId, "serie_web", "W"},
      {tbl::kTaller, kTallerId, "tema_visual", "velmora"},
      {tbl::kTaller, kTallerId, "permitir_simplificadas", true},
      {tbl::kCliente, cliente, "activo", true},
      {tbl::kCliente, cliente, "importado_de", ""},
      {tbl::kPresupuesto, presupuesto, "facturar_como_empresa", false},
      {tbl::kMarcaVehiculo, citroen, "slug", "citroen"},
      {tbl::kMarcaVehiculo, skoda, "slug", "skoda"},
      {tbl::kMarcaVehiculo, mercedes, "slug", "mercedes-benz"},
      {tbl::kMarcaVehiculo, largo, "slug", long_slug},
      {tbl::kModeloVehiculo, c4, "slug", "c4-picasso"},
      {tbl::kMarcaVehiculo, citroen, "version_fila", 3},
  };
  for (const auto& c : cases) {
    const db::Value got = read(c.table, c.id, c.column);
    // The kind of the expected value decides how the stored one is read, because SQLite has no
    // boolean type and returns such a column as an integer.
    if (c.value.kind() == db::Value::Kind::boolean)
      EXPECT_EQ(got.as_bool(), c.value.as_bool()) << c.table << "." << c.column;
    else if (c.value.kind() == db::Value::Kind::int64)
      EXPECT_EQ(got.as_int64(), c.value.as_int64()) << c.table << "." << c.column;
    else
      EXPECT_EQ(got.as_text(), c.value.as_text()) << c.table << "." << c.column;
  }
  // Together with the version still being 3, this shows that filling the slug does not count as an
  // edit of the row.
  EXPECT_EQ(read(tbl::kMarcaVehiculo, citroen, "actualizado_en"), stamp_before);
  // Times of day are in microseconds since midnight: nine hours are 32,400,000,000. That does not
  // fit in 32 bits, hence the LL.
  EXPECT_EQ(dialect().time_from_db(read(tbl::kTaller, kTallerId, "horario_m_inicio")), 9LL * 3600 * 1000000);
}

TEST_P(DomainSchema, LiveSlugTwinsStopTheUpgradeAtStep0012) {
  // Small numbers stand in for the ids and go through uuid_n on insert. A brand carries its
  // workshop; a model only names its brand.
  struct Marca {
    int id, taller;
    const char* nombre;
    bool borrada;
  };
  struct Modelo {
    int id, marca;
    const char* nombre;
  };
  struct Case {
    const char* name;
    std::vector<Marca> marcas;
    std::vector<Modelo> modelos;
    const char* twin;  // the slug the error names; nullptr: the upgrade goes through
  };
  // "Citroën" and "CITROEN" differ as names but share the slug "citroen". The third case holds the
  // pairs that must pass: a deleted brand, a brand of workshop 2, and the model "C4" under brands
  // 10 and 13.
  const std::vector<Case> cases = {
      {"two live brands of one workshop", {{10, 1, "Citroën", false}, {11, 1, "CITROEN", false}}, {}, "citroen"},
      {"two live models of one brand", {{10, 1, "Seat", false}}, {{20, 10, "León"}, {21, 10, "Leon"}}, "leon"},
      {"twins that are a tombstone, in another workshop or of another brand",
       {{10, 1, "Citroën", false}, {11, 1, "Citroen", true}, {12, 2, "CITROËN", false}, {13, 1, "Seat", false}},
       {{20, 10, "C4"}, {21, 13, "C4"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    migrate_to("0012");
    // Remembers the workshop of each brand, so that a model is stored in the workshop of the brand
    // it names. Brands are therefore inserted first, and at() throws for a model whose brand is
    // not in the case.
    std::map<int, int> taller_of;
    for (int taller : {1, 2}) insert_taller(uuid_n(taller));
    for (const Marca& m : c.marcas) {
      taller_of[m.id] = m.taller;
      std::vector<std::pair<std::string, db::Value>> own = {{"nombre", m.nombre}};
      if (m.borrada) own.emplace_back("borrado_en", at());
      insert_tenant(tbl::kMarcaVehiculo, uuid_n(m.id), uuid_n(m.taller), own);
    }
    for (const Modelo& m : c.modelos)
      insert_tenant(tbl::kModeloVehiculo, uuid_n(m.id), uuid_n(taller_of.at(m.marca)),
                    {{"marca_id", uuid_n(m.marca)}, {"nombre", m.nombre}});

    if (!c.twin) {
      EXPECT_NO_THROW(migrate_to());
      EXPECT_EQ(last_domain_step(), "0047_indices_pendientes");
      continue;
    }
    // Written with try and catch instead of EXPECT_THROW because the message is checked too: it
    // must name the slug between « and », so that whoever runs the upgrade can find the two rows.
    try {
      migrate_to();
      ADD_FAILURE() << "the upgrade went through";
    } catch (const mig::MigrationError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("«") + c.twin + "»"), std::string::npos) << e.what();
    }
    // The failed step must leave no trace: it is not recorded as applied, and its column is not
    // there either. That way the upgrade can be run again once the names are changed.
    EXPECT_EQ(last_domain_step(), "0012_fotoorden");
    EXPECT_THROW(conn().query("SELECT slug FROM vel_domain_marcavehiculo"), db::DatabaseError);
  }
}

TEST_P(DomainSchema, ATombstonedVehicleDoesNotBlockALivePlate) {
  migrate_to();
  // The clients get the ids 11 and 12, so the lambda below can work out a vehicle's owner from its
  // workshop number.
  for (int taller : {1, 2}) {
    insert_taller(uuid_n(taller));
    insert_tenant(tbl::kCliente, uuid_n(10 + taller), uuid_n(taller), {{"nombre", "Ana"}});
  }
  // The plate is the same in each call; only workshop and deletion stamp vary. An empty Value is
  // stored as null and makes the row live.
  auto vehiculo = [&](int id, int taller, db::Value borrado) {
    insert_tenant(tbl::kVehiculo, uuid_n(id), uuid_n(taller),
                  {{"cliente_id", uuid_n(10 + taller)}, {"matricula", "1234ABC"}, {"borrado_en", borrado}});
  };
  // The order matters: the deleted row is there first, so the live one after it shows that it does
  // not stand in the way. The row of workshop 2 shows that the rule is kept per workshop.
  EXPECT_NO_THROW(vehiculo(20, 1, at()));
  EXPECT_NO_THROW(vehiculo(21, 1, {}));
  EXPECT_NO_THROW(vehiculo(22, 2, {}));
  // The id 23 is new, so the error comes from the plate it shares with live row 21 and not from
  // the primary key.
  EXPECT_THROW(vehiculo(23, 1, {}), db::IntegrityError);
}

// Binds the DomainSchema tests to the engines. Without an instantiation GoogleTest has no
// parameter to run a TEST_P with; DomainChain is a plain TEST and does not need one.
VEL_DB_INSTANTIATE(DomainSchema);

}  // namespace
