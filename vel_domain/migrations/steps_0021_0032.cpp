// Steps 0021 to 0032: the appointments' own origin and customer messages,
// invoice snapshot, payment and portal decision fields, plate lookups,
// branding, the widened order and estimate states, silenced reminders and
// import/export templates.
#include "vel_domain/migrations/steps.h"

namespace vel::domain::migrations::detail {

using namespace tables;
using mig::add_column;
using mig::alter_column;
using mig::create_tenant_table;
using mig::db_index;
using mig::live_unique;

// The first step takes its name from kStepMensajeCliente, so a change to that constant renames the
// step. The sequence matters in places: 0028 alters the table that 0027 creates. 0023 has no
// operations but still holds its place in the list, so the step names stay continuous.
std::vector<Step> steps_0021_0032() {
  std::vector<Step> steps;

  // The new state `solicitada` fits the column as it is. Existing
  // appointments keep the origin values they had ("escritorio" fits in 10).
  steps.emplace_back(std::string(kStepMensajeCliente),
                     std::vector<mig::Op>{
                         alter_column(t(kCita), col::text("origen", 10).def("taller")),
                         create_tenant_table(t(kMensajeCliente),
                                             {
                                                 col::reference("cliente", t(kCliente), OnDelete::protect),
                                                 col::long_text("texto"),
                                                 col::text("autor", 10),
                                                 col::boolean("leido_taller").def(false),
                                                 col::boolean("leido_cliente").def(false),
                                             },
                                             {db_index("idx_mensaje_cliente_creado", {"cliente", "creado_en"})}),
                     });

  // The customer's name, tax number and address are plain text on the invoice, not read through
  // the client record, so later edits to the client leave them alone. No code fills them for
  // invoices already stored; these get empty values, and readers must cope with that.
  steps.emplace_back("0022_factura_archivo_emision_externa",
                     std::vector<mig::Op>{
                         add_column(t(kFactura), col::text("cliente_direccion", 250).blank()),
                         add_column(t(kFactura), col::text("cliente_nif", 20).blank()),
                         add_column(t(kFactura), col::text("cliente_nombre", 160).blank()),
                         add_column(t(kFactura), col::text("motivo_anulacion", 200).blank()),
                         add_column(t(kFactura), col::file("pdf_externo").blank()),
                         add_column(t(kFactura), col::text("referencia_externa", 100).blank()),
                     });

  // A new choice of `estado` of appointments; the column does not change.
  steps.emplace_back("0023_cita_estado_propuesta", std::vector<mig::Op>{});

  // Two opening ranges per workshop. With the defaults, a workshop already stored gets 09:00 to
  // 14:00 and 16:00 to 20:00, that is 5 + 4 = 9 hours. The times are nullable as well, so a range
  // can be cleared; code that reads them must handle null. The schema does not check that a start
  // comes before its end.
  steps.emplace_back("0024_taller_logo_horario",
                     std::vector<mig::Op>{
                         add_column(t(kTaller), col::file("logo").null().blank()),
                         add_column(t(kTaller), col::time("horario_m_inicio").null().blank().def("09:00")),
                         add_column(t(kTaller), col::time("horario_m_fin").null().blank().def("14:00")),
                         add_column(t(kTaller), col::time("horario_t_inicio").null().blank().def("16:00")),
                         add_column(t(kTaller), col::time("horario_t_fin").null().blank().def("20:00")),
                     });

  // Invoices already stored all become `pendiente`, with no date and no payment method. Nothing in
  // the schema ties the three columns together, so code that changes `estado_cobro` has to keep
  // the date and the method in line with it.
  steps.emplace_back("0025_cobro_factura", std::vector<mig::Op>{
                                               add_column(t(kFactura), col::text("estado_cobro", 10).def("pendiente")),
                                               add_column(t(kFactura), col::date("fecha_cobro").null().blank()),
                                               add_column(t(kFactura), col::text("medio_cobro", 14).blank().def("")),
                                           });

  // Estimates already stored get a null instant and an empty comment. The instant is separate from
  // the estimate's `estado`, and no rule here links the two, so whoever writes one must see to the
  // other.
  steps.emplace_back("0026_presupuesto_decision_portal",
                     std::vector<mig::Op>{
                         add_column(t(kPresupuesto), col::instant("decidido_en_portal_en").null().blank()),
                         add_column(t(kPresupuesto), col::text("comentario_cliente", 300).blank().def("")),
                     });

  // Its own index list replaces the index pair of the workshop records; the
  // workshop reference cascades until 0028.
  steps.emplace_back("0027_consulta_matricula",
                     std::vector<mig::Op>{
                         mig::create_table(t(kConsultaMatricula),
                                           mig::base_columns({
                                               col::reference("taller", t(kTaller), OnDelete::cascade),
                                               col::text("matricula", 15),
                                               col::json("payload"),
                                               col::text("proveedor", 40).def("servicio-matricula"),
                                               col::instant("consultado_en"),
                                           }),
                                           {db_index("idx_consulta_matricula", {"taller", "matricula"})}),
                     });

  // Moving the workshop reference from cascade to protect means that a workshop with stored
  // lookups can no longer be deleted along with them: the delete is refused. Images are created
  // before assignments, which refer to them, and an image in use is protected too. A workshop has
  // at most one live assignment per `destino`, so a change of image must update that row or delete
  // it first; one image may serve several destinations.
  steps.emplace_back(
      "0028_alter_consultamatricula_options_and_more",
      std::vector<mig::Op>{
          alter_column(t(kConsultaMatricula), col::reference("taller", t(kTaller), OnDelete::protect)),
          create_tenant_table(t(kImagenBranding),
                              {
                                  col::text("nombre", 80),
                                  col::file("imagen"),
                              }),
          create_tenant_table(t(kAsignacionBranding),
                              {
                                  col::text("destino", 20),
                                  col::reference("imagen", t(kImagenBranding), OnDelete::protect),
                              },
                              {live_unique("uniq_asignacion_branding_destino_por_taller", {"taller", "destino"})}),
      });

  // Ten order states and seven estimate states; the longest needs 22.
  steps.emplace_back("0029_ordenreparacion_fecha_estimada_pieza_and_more",
                     std::vector<mig::Op>{
                         add_column(t(kOrdenReparacion), col::date("fecha_estimada_pieza").null().blank()),
                         alter_column(t(kOrdenReparacion), col::text("estado", 22).def("abierta")),
                         alter_column(t(kPresupuesto), col::text("estado", 22).def("borrador")),
                     });

  // Relabels `pendiente_contactar` (no column changes) and adds the silenced reminders.
  steps.emplace_back(
      "0030_alter_ordenreparacion_estado_and_more",
      std::vector<mig::Op>{
          create_tenant_table(t(kAvisoSilenciado),
                              {
                                  col::reference("vehiculo", t(kVehiculo), OnDelete::protect),
                                  col::text("motivo", 20),
                                  col::text("tipo", 10),
                                  col::date("reactivar_en").null().blank(),
                              },
                              {live_unique("uniq_aviso_silenciado_por_taller", {"taller", "vehiculo", "motivo"})}),
      });

  // Text and not a number, so a leading zero or plus sign is kept. It is blank but not nullable: a
  // workshop without this number has an empty string, and a test for null would miss it.
  steps.emplace_back("0031_taller_telefono_fijo", std::vector<mig::Op>{
                                                      add_column(t(kTaller), col::text("telefono_fijo", 20).blank()),
                                                  });

  // `mapeo` starts as an empty list and `opciones` as an empty object, so both hold valid JSON of
  // the expected shape from the start. "import" fills the 6 characters of `modo` exactly, so a
  // longer mode needs a wider column. The unique rule covers `modo` but not `entidad`: one name
  // can serve an import and an export template, yet two live import templates for different
  // entities cannot share it.
  steps.emplace_back(
      "0032_plantillaimportexport",
      std::vector<mig::Op>{
          create_tenant_table(t(kPlantillaImportExport),
                              {
                                  col::text("nombre", 120),
                                  col::text("modo", 6).def("import"),
                                  col::text("entidad", 10).def("cliente"),
                                  col::text("formato", 12).def("csv"),
                                  col::json("mapeo").def("[]"),
                                  col::json("opciones").def("{}"),
                              },
                              {live_unique("uniq_plantilla_importexport_por_taller", {"taller", "modo", "nombre"})}),
      });

  // The list comes back in step order, to follow that of steps_0011_0020. A later schema change
  // belongs in a new step after 0032, since databases that have already run these steps will not
  // pick up an edit to them.
  return steps;
}

}  // namespace vel::domain::migrations::detail
