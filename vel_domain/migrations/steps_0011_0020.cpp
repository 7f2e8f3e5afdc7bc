// Steps 0011 to 0020: order tasks and photos, catalogue slugs and fuels,
// purchase orders, the stock ledger, product masters, reception data, notes
// and inspection points, user profiles.
#include <string>

#include "vel_core/migrations/platform_chains.h"
#include "vel_core/text.h"
#include "vel_domain/migrations/steps.h"

namespace vel::domain::migrations::detail {

using namespace tables;
using mig::add_column;
using mig::add_index;
using mig::alter_column;
using mig::create_tenant_table;
using mig::live_unique;

namespace {

// These limits size the `slug` columns of step 0013 and also cut the values the backfill writes,
// so a backfilled slug cannot outgrow its column. Changing one here reaches only databases that
// have not yet run 0013; the others need a new step that alters the column.
constexpr std::size_t kSlugMarca = 80;
constexpr std::size_t kSlugModelo = 100;

// Every row, tombstones and every workshop included; only `slug` is
// written, so row versions and update stamps stay as they are.
void backfill_table(db::Connection& conn, std::string_view table, std::size_t max_length) {
  // A table name cannot be bound as a parameter, so it is spliced into the SQL text. Pass only the
  // table constants here, as backfill_slugs does, and no text from outside the program.
  const std::string name(table);
  const db::Result rows = conn.query("SELECT id, nombre FROM " + name);
  for (auto row : rows) {
    // The cut comes after slugify because the limit applies to the slug, not to the name. Two long
    // names whose slugs differ only past the limit therefore end up equal, which
    // check_live_slugs_unique then reports if both rows are live in the same group.
    const std::string slug = core::text::cut(core::text::slugify(row[1].as_text()), max_length);
    // There is no test on the current slug: each run derives it again from `nombre`, so a repeated
    // run after some rows were renamed picks up the new names.
    conn.execute("UPDATE " + name + " SET slug = ? WHERE id = ?", {slug, row[0]});
  }
}

// The first group of live rows that would break a slug rule, as a message
// naming the workshop, the slug and the names that give it; empty when none.
// `group` is the rule's columns, the workshop first and the slug last.
std::string first_duplicate(db::Connection& conn, std::string_view table, const std::vector<std::string>& group,
                            std::string_view what) {
  const std::string name(table);
  // For the group {"taller_id", "slug"} the loop leaves `cols` as "taller_id, slug" and `where` as
  // "borrado_en IS NULL AND taller_id = ? AND slug = ?". Columns and placeholders grow in the same
  // order, and the second query depends on that.
  std::string cols, where = "borrado_en IS NULL";
  for (const auto& c : group) {
    cols += (cols.empty() ? "" : ", ") + c;
    where += " AND " + c + " = ?";
  }
  // Tombstones are left out, so a deleted brand may share its slug with a live one. Names whose
  // slugs come out empty count as equal and are reported as well. The ORDER BY makes the group
  // chosen the same on each run while the data stays the same.
  const auto key = conn.query_one("SELECT " + cols + " FROM " + name + " WHERE borrado_en IS NULL GROUP BY " + cols +
                                  " HAVING COUNT(*) > 1 ORDER BY " + cols);
  // No group with two or more live rows: the empty string is what the caller reads as "no
  // problem".
  if (!key) return {};
  std::string names;
  // The key row is bound whole as the parameters: it holds one value per column of `group`, in the
  // order of the placeholders. This query fetches the names, which the grouped query could not
  // return beside the count.
  for (auto row : conn.query("SELECT nombre FROM " + name + " WHERE " + where + " ORDER BY nombre", *key)) {
    if (!names.empty()) names += ", ";
    names += "«" + row[0].as_text() + "»";
  }
  // front() and back() are the reason for the column order asked of `group`. With workshop 3 and
  // slug «seat» the text starts "Marcas vivas del taller 3 con el mismo slug «seat»: " and goes on
  // with the names. For models the brand id sits between the two and is not shown.
  return std::string(what) + " del taller " + key->front().as_text() + " con el mismo slug «" + key->back().as_text() +
         "»: " + names + "; renombra o borra las repetidas y vuelve a aplicar los pasos de esquema";
}

}  // namespace

// Step 0013 hands this to mig::run_code, which fixes the signature; the dialect is unused because
// the SQL is the same for each one. The two tables can go in either order, since a model's slug
// comes from its own name and not from its brand's. It must run after the `slug` columns are added
// and before their unique indexes.
void backfill_slugs(db::Connection& conn, const db::Dialect&) {
  backfill_table(conn, kMarcaVehiculo, kSlugMarca);
  backfill_table(conn, kModeloVehiculo, kSlugModelo);
}

// The slug rules that follow would refuse these rows anyway; this names them.
void check_live_slugs_unique(db::Connection& conn, const db::Dialect&) {
  // Brands are checked first and models only if the brands pass, so a run reports one group at a
  // time. The model rule includes `marca_id`: two brands of a workshop may each have a model with
  // the same slug.
  std::string problem = first_duplicate(conn, kMarcaVehiculo, {"taller_id", "slug"}, "Marcas vivas");
  if (problem.empty())
    problem =
        first_duplicate(conn, kModeloVehiculo, {"taller_id", "marca_id", "slug"}, "Modelos vivos de una misma marca");
  // Throwing here, before the add_index operations of 0013, gives the user the names to change in
  // place of a bare index error from the database.
  if (!problem.empty()) throw mig::MigrationError(problem);
}

// Only describes the steps: nothing touches the database here, and the two slug functions are
// passed along to be called when 0013 is applied. The order counts, because later steps build on
// earlier ones, as 0018 does on a table from 0017. Step names identify the steps, so keep them as
// they are.
std::vector<Step> steps_0011_0020() {
  std::vector<Step> steps;

  // `prioridad` has a default so that orders already stored get a value. In the task table,
  // `orden` is a plain number starting at 0 and not the link to the repair order, which is
  // `orden_reparacion`; tasks are deleted along with that order.
  steps.emplace_back(
      "0011_ordenreparacion_informe_tecnico_and_more",
      std::vector<mig::Op>{
          add_column(t(kOrdenReparacion), col::long_text("informe_tecnico").blank()),
          add_column(t(kOrdenReparacion), col::text("prioridad", 8).def("normal")),
          create_tenant_table(t(kTareaOrden),
                              {
                                  col::reference("orden_reparacion", t(kOrdenReparacion), OnDelete::cascade),
                                  col::text("descripcion", 200),
                                  col::boolean("hecha").def(false),
                                  col::uint32("orden").def(0),
                              }),
      });

  // Photos follow their repair order on delete, like the tasks of 0011. `imagen` is neither blank
  // nor null, so a row needs its file, while the description may stay empty. No rule makes `orden`
  // unique, so several photos can share the default 0.
  steps.emplace_back(
      "0012_fotoorden",
      std::vector<mig::Op>{
          create_tenant_table(t(kFotoOrden),
                              {
                                  col::reference("orden_reparacion", t(kOrdenReparacion), OnDelete::cascade),
                                  col::file("imagen"),
                                  col::text("descripcion", 200).blank(),
                                  col::uint32("orden").def(0),
                              }),
      });

  // Existing brands and models get the empty slug first, then the slug of
  // their name; the live-row rules come last.
  steps.emplace_back(
      "0013_catalogo_slug_combustibles",
      std::vector<mig::Op>{
          add_column(t(kMarcaVehiculo), col::slug("slug", kSlugMarca).blank()),
          add_column(t(kModeloVehiculo), col::slug("slug", kSlugModelo).blank()),
          add_column(t(kModeloVehiculo), col::text("combustibles", 120).blank()),
          // The eighth fuel code, hibrido_enchufable, needs 18 characters.
          alter_column(t(kVehiculo), col::text("combustible", 20).blank()),
          mig::run_code(backfill_slugs, mig::noop),
          mig::run_code(check_live_slugs_unique, mig::noop),
          add_index(t(kMarcaVehiculo), live_unique("uniq_marca_slug_por_taller", {"taller", "slug"})),
          add_index(t(kModeloVehiculo), live_unique("uniq_modelo_slug_por_marca_taller", {"taller", "marca", "slug"})),
      });

  // Nullable, so brands already in the catalogue need no value when the column is added.
  steps.emplace_back("0014_marcavehiculo_logo", std::vector<mig::Op>{
                                                    add_column(t(kMarcaVehiculo), col::file("logo").null().blank()),
                                                });

  // The order table comes first because its lines refer to it. The delete rules differ on purpose
  // of the data: a supplier with orders is protected, lines go with their order, and a deleted
  // article only empties the link, leaving the line with its own description and price. `numero`
  // has no default, so the writer must supply one that is free among the workshop's live orders.
  steps.emplace_back(
      "0015_pedidoproveedor_lineapedidoproveedor_and_more",
      std::vector<mig::Op>{
          create_tenant_table(t(kPedidoProveedor),
                              {
                                  col::reference("proveedor", t(kProveedor), OnDelete::protect),
                                  col::uint32("numero"),
                                  col::date("fecha"),
                                  col::text("estado", 10).def("borrador"),
                                  col::long_text("notas").blank(),
                              },
                              {live_unique("uniq_pedido_proveedor_numero_por_taller", {"taller", "numero"})}),
          create_tenant_table(t(kLineaPedidoProveedor),
                              {
                                  col::reference("pedido", t(kPedidoProveedor), OnDelete::cascade),
                                  col::reference("articulo", t(kArticulo), OnDelete::set_null).null().blank(),
                                  col::text("descripcion", 200),
                                  col::decimal("cantidad", 10, 3).def("1.000"),
                                  col::decimal("precio_unitario", 12, 2).def(kCero2),
                                  col::uint32("orden").def(0),
                                  col::boolean("recibida").def(false),
                                  col::boolean("es_devolucion").def(false),
                                  col::text("motivo_devolucion", 12).blank(),
                                  col::boolean("devolucion_resuelta").def(false),
                              }),
      });

  // An article with movements is protected from deletion, so the ledger keeps its subject.
  // `cantidad` and `stock_resultante` share three decimals, so a movement of 0.125 shows in the
  // resulting stock without rounding. There is no unique rule: two identical movements on the same
  // day are both valid.
  steps.emplace_back("0016_movimientostock",
                     std::vector<mig::Op>{
                         create_tenant_table(t(kMovimientoStock),
                                             {
                                                 col::reference("articulo", t(kArticulo), OnDelete::protect),
                                                 col::date("fecha"),
                                                 col::text("tipo", 10),
                                                 col::decimal("cantidad", 10, 3),
                                                 col::decimal("stock_resultante", 10, 3),
                                                 col::decimal("coste_unitario", 12, 2).def(kCero2),
                                                 col::text("motivo", 160).blank(),
                                                 col::text("referencia", 60).blank(),
                                             }),
                     });

  // The name rules ignore `activo`, so an inactive row still holds its name until it is deleted.
  // Product types carry two separate rules: a new type must differ from the live ones of its
  // workshop in both code and name, not just in the pair.
  steps.emplace_back(
      "0017_familiaproducto_tipoproducto_ubicacionproducto",
      std::vector<mig::Op>{
          create_tenant_table(t(kFamiliaProducto),
                              {
                                  col::text("nombre", 80),
                                  col::boolean("activo").def(true),
                                  col::uint32("orden").def(0),
                              },
                              {live_unique("uniq_familia_producto_nombre_por_taller", {"taller", "nombre"})}),
          create_tenant_table(t(kTipoProducto),
                              {
                                  col::text("nombre", 80),
                                  // Narrowed to 10 by 0018.
                                  col::text("codigo", 20),
                                  col::boolean("activo").def(true),
                                  col::uint32("orden").def(0),
                              },
                              {
                                  live_unique("uniq_tipo_producto_codigo_por_taller", {"taller", "codigo"}),
                                  live_unique("uniq_tipo_producto_nombre_por_taller", {"taller", "nombre"}),
                              }),
          create_tenant_table(t(kUbicacionProducto),
                              {
                                  col::text("nombre", 80),
                                  col::boolean("activo").def(true),
                                  col::uint32("orden").def(0),
                              },
                              {live_unique("uniq_ubicacion_producto_nombre_por_taller", {"taller", "nombre"})}),
      });

  // The definition is given whole, not as a difference, so anything left out here would be left
  // out of the column too. From this step on a code has at most 10 characters; its unique rule
  // stays the one made in 0017.
  steps.emplace_back("0018_alter_tipoproducto_codigo", std::vector<mig::Op>{
                                                           alter_column(t(kTipoProducto), col::text("codigo", 10)),
                                                       });

  // `aprobada` has three states, and null keeps a line without an answer apart from one refused;
  // lines already stored start as null. `nivel_combustible` is nullable for the same reason, since
  // 0 is a valid level. Vehicles already stored take `turismo`. With 6 digits, 3 of them decimals,
  // `x` and `y` reach 999.999.
  steps.emplace_back(
      "0019_lineadocumento_aprobada_and_more",
      std::vector<mig::Op>{
          add_column(t(kLineaDocumento), col::nullable_boolean("aprobada").blank()),
          add_column(t(kOrdenReparacion), col::long_text("estado_general_vehiculo").blank()),
          add_column(t(kOrdenReparacion), col::text("inventario_vehiculo", 400).blank()),
          add_column(t(kOrdenReparacion), col::uint16("nivel_combustible").null().blank()),
          add_column(t(kVehiculo), col::text("carroceria", 16).def("turismo")),
          create_tenant_table(t(kNotaOrden),
                              {
                                  col::reference("orden_reparacion", t(kOrdenReparacion), OnDelete::cascade),
                                  col::long_text("texto"),
                              }),
          create_tenant_table(t(kPuntoInspeccion),
                              {
                                  col::reference("orden_reparacion", t(kOrdenReparacion), OnDelete::cascade),
                                  col::text("vista", 20),
                                  col::decimal("x", 6, 3),
                                  col::decimal("y", 6, 3),
                                  col::uint32("numero"),
                                  col::text("descripcion", 200).blank(),
                              }),
      });

  // The profile's `user` is a one-to-one link to the node's own user table.
  steps.emplace_back("0020_perfilusuario",
                     std::vector<mig::Op>{
                         create_tenant_table(
                             t(kPerfilUsuario),
                             {
                                 col::reference("user", t(mig::kUserTable), OnDelete::set_null).null().blank().unique(),
                                 col::text("rol", 20).def("admin"),
                                 col::reference("cliente", t(kCliente), OnDelete::protect).null().blank(),
                                 col::text("nombre", 120).blank(),
                                 col::text("telefono_login", 20),
                                 col::text("password_hash", 128).blank(),
                                 col::boolean("activo").def(true),
                             },
                             {live_unique("uniq_perfil_telefono_por_taller", {"taller", "telefono_login"})}),
                     },
                     std::vector<mig::StepRef>{{"auth", "0001_initial"}});

  // The last step is the only one here with a third argument: its `user` column refers to the user
  // table, so it names auth 0001_initial as a step that must come first. That link may be null, so
  // a profile can outlive its user.
  return steps;
}

}  // namespace vel::domain::migrations::detail
