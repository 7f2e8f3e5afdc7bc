// Steps 0033 to 0044: workshop settings (plate lookup user, invoicing
// origin and series, appearance, simplified invoices), agenda holds,
// rectifying-invoice data, the node key/value store, customer activity,
// estimate photos, import trace and company billing data.
#include "vel_domain/migrations/steps.h"

namespace vel::domain::migrations::detail {

using namespace tables;
using mig::add_column;
using mig::create_tenant_table;

// Appends the steps in ascending number, each a name with the operations it groups. None of the
// tables altered here is created here, so workshops, customers, invoices, estimates and the rest
// must already exist before step 0033 runs.
std::vector<Step> steps_0033_0044() {
  std::vector<Step> steps;

  steps.emplace_back("0033_taller_matriculaapi_usuario",
                     std::vector<mig::Op>{
                         add_column(t(kTaller), col::text("matriculaapi_usuario", 120).blank()),
                     });

  // Only the hold's own columns are listed; the plain create_table of step 0040 is the one that
  // goes without the base columns. Both times accept null because BloqueoAgenda::cubre treats a
  // hold lacking either one as covering the whole day.
  steps.emplace_back("0034_bloqueoagenda", std::vector<mig::Op>{
                                               create_tenant_table(t(kBloqueoAgenda),
                                                                   {
                                                                       col::date("fecha"),
                                                                       col::time("hora_inicio").null().blank(),
                                                                       col::time("hora_fin").null().blank(),
                                                                       col::text("nota", 200).blank(),
                                                                   }),
                                           });

  // The defaults give workshops that already exist a value in each new column. The first size is
  // tight: "ambos" fills all five characters of facturacion_origen, so a longer option would need
  // a wider column first.
  steps.emplace_back("0035_taller_facturacion_origen_taller_serie_pc_and_more",
                     std::vector<mig::Op>{
                         add_column(t(kTaller), col::text("facturacion_origen", 5).def("ambos")),
                         add_column(t(kTaller), col::text("serie_pc", 10).def("F")),
                         add_column(t(kTaller), col::text("serie_web", 10).def("W")),
                     });

  // Two tables change in one step: inspection points gain a severity and workshops gain four
  // display settings. A default has to fit its column: "moderado" takes 8 of 10 characters,
  // "esquema" 7 of 8.
  steps.emplace_back("0036_puntoinspeccion_severidad_taller_estilo_inspeccion_and_more",
                     std::vector<mig::Op>{
                         add_column(t(kPuntoInspeccion), col::text("severidad", 10).def("moderado")),
                         add_column(t(kTaller), col::text("estilo_inspeccion", 8).def("esquema")),
                         add_column(t(kTaller), col::text("kpis_dashboard", 8).def("a")),
                         add_column(t(kTaller), col::text("kpis_portal", 8).def("a")),
                         add_column(t(kTaller), col::text("tema_visual", 12).def("velmora")),
                     });

  // Also the eight choices of `tipo` (two characters already).
  steps.emplace_back("0037_factura_base_rectificada_factura_cuota_rectificada_and_more",
                     std::vector<mig::Op>{
                         add_column(t(kFactura), col::decimal("base_rectificada", 12, 2).null().blank()),
                         add_column(t(kFactura), col::decimal("cuota_rectificada", 12, 2).null().blank()),
                         add_column(t(kFactura), col::date("fecha_rectificada").null().blank()),
                         add_column(t(kFactura), col::text("numero_rectificada", 40).blank().def("")),
                         add_column(t(kFactura), col::text("tipo_rectificativa", 1).blank().def("")),
                     });

  // Nullable with no default, so invoices stored before this step carry no operation date instead
  // of an invented one.
  steps.emplace_back("0038_factura_fecha_operacion",
                     std::vector<mig::Op>{
                         add_column(t(kFactura), col::date("fecha_operacion").null().blank()),
                     });

  // With true as the default, workshops that exist before the step start with simplified invoices
  // allowed.
  steps.emplace_back("0039_taller_permitir_simplificadas",
                     std::vector<mig::Op>{
                         add_column(t(kTaller), col::boolean("permitir_simplificadas").def(true)),
                     });

  // Node-local: none of the base columns, a key assigned by the database.
  steps.emplace_back("0040_ajusteinterno", std::vector<mig::Op>{
                                               mig::create_table(t(kAjusteInterno),
                                                                 {
                                                                     col::auto_pk(),
                                                                     col::text("clave", 100).unique(),
                                                                     col::text("valor", 200).blank().def(""),
                                                                     col::instant("actualizado_en"),
                                                                 }),
                                           });

  // Independent of the tombstone borrado_en: a customer can be inactive and still be a live row.
  // The default keeps existing customers active.
  steps.emplace_back("0041_cliente_activo", std::vector<mig::Op>{
                                                add_column(t(kCliente), col::boolean("activo").def(true)),
                                            });

  // The cascade acts when an estimate's row is really deleted; a soft delete only stamps
  // borrado_en, so the database leaves the photos alone. Photos inserted without an orden all get
  // 0 and tie.
  steps.emplace_back("0042_fotopresupuesto",
                     std::vector<mig::Op>{
                         create_tenant_table(t(kFotoPresupuesto),
                                             {
                                                 col::reference("presupuesto", t(kPresupuesto), OnDelete::cascade),
                                                 col::file("imagen"),
                                                 col::text("descripcion", 200).blank(),
                                                 col::uint32("orden").def(0),
                                             }),
                     });

  std::vector<mig::Op> trace;
  // The same two columns go to four tables, giving 4 × 2 = 8 operations: importado_de then
  // importado_ref for customers, then for repair orders, estimates and vehicles. Taking both from
  // the shared helpers keeps the definitions alike across the tables.
  for (std::string_view table : {kCliente, kOrdenReparacion, kPresupuesto, kVehiculo}) {
    trace.push_back(add_column(t(table), importado_de()));
    trace.push_back(add_column(t(table), importado_ref()));
  }
  // The move hands over the eight operations, so trace must not be read after this line. The
  // step's name mentions only the customer columns, but it covers all four tables.
  steps.emplace_back("0043_cliente_importado_de_cliente_importado_ref_and_more", std::move(trace));

  // The billing details sit on the customer and the flag on the estimate, so one customer can have
  // estimates with either value. Existing rows get empty texts and false.
  steps.emplace_back("0044_cliente_direccion_facturacion_and_more",
                     std::vector<mig::Op>{
                         add_column(t(kCliente), col::text("direccion_facturacion", 250).blank().def("")),
                         add_column(t(kCliente), col::text("nif_facturacion", 12).blank().def("")),
                         add_column(t(kCliente), col::text("razon_social_facturacion", 160).blank().def("")),
                         add_column(t(kPresupuesto), col::boolean("facturar_como_empresa").def(false)),
                     });

  return steps;
}

}  // namespace vel::domain::migrations::detail
