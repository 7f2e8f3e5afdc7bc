// Steps 0001 to 0010: workshop, customers, vehicles, invoices and series,
// repair orders, document lines, suppliers, maintenance, appointments, the
// vehicle catalogue and estimates.
#include "vel_domain/migrations/steps.h"

namespace vel::domain::migrations::detail {

using namespace tables;
using mig::add_column;
using mig::create_base_table;
using mig::create_tenant_table;
using mig::live_unique;

// Each step pairs a name with its operations, and both the steps and the operations inside them
// are ordered: a table must exist before a reference names it. A database past a step does not run
// it again, so a later schema change belongs in a new step and not in one of these. Throughout,
// optional text columns are blank() without null(), while optional dates, numbers and references
// are null() as well, having no empty value of their own.
std::vector<Step> steps_0001_0010() {
  std::vector<Step> steps;

  // The workshop comes first and is the one table here made with create_base_table: it is the
  // tenant itself. The others use create_tenant_table, which supplies the `taller` column that
  // later constraints name although no column list shows it. One customer table serves people and
  // companies, so `nombre` is required while `apellidos` and `razon_social` may stay blank. No
  // uniqueness is declared on a customer's `nif`, email or telephone, so code that looks a
  // customer up by one of them must expect several rows.
  steps.emplace_back("0001_initial", std::vector<mig::Op>{
                                         create_base_table(t(kTaller),
                                                           {
                                                               col::text("nombre_comercial", 120),
                                                               col::text("razon_social", 160),
                                                               col::text("nif", 12),
                                                               col::text("direccion_fiscal", 200).blank(),
                                                               col::text("cp", 10).blank(),
                                                               col::text("municipio", 80).blank(),
                                                               col::text("provincia", 80).blank(),
                                                               col::text("telefono", 20).blank(),
                                                               col::email("email").blank(),
                                                               col::text("modalidad_facturacion", 14).def("VERIFACTU"),
                                                               col::text("entorno_aeat", 12).def("sandbox"),
                                                               col::text("certificado_ref", 200).blank(),
                                                               col::date("certificado_caducidad").null().blank(),
                                                           }),
                                         create_tenant_table(t(kCliente),
                                                             {
                                                                 col::text("tipo", 10).def("particular"),
                                                                 col::text("nombre", 120),
                                                                 col::text("apellidos", 120).blank(),
                                                                 col::text("razon_social", 160).blank(),
                                                                 col::text("nif", 12).blank(),
                                                                 col::email("email").blank(),
                                                                 col::text("telefono", 20).blank(),
                                                                 col::boolean("consentimiento_rgpd").def(false),
                                                             }),
                                     });

  // Vehicles refer to the customers of 0001, and `protect` refuses to delete a customer who still
  // has one. Each unique set starts with `taller`, so two workshops can use the same reference or
  // number plate. A series also includes its year: code "A" may exist for 2024 and again for 2025,
  // each row with its own `ultimo_numero` counting from 0. Stock has three decimals and money two,
  // which is why their defaults are kCero3 and kCero2; decimal(5, 2) holds a tax rate up to
  // 999.99.
  steps.emplace_back(
      "0002_articulo_serie_vehiculo",
      std::vector<mig::Op>{
          create_tenant_table(t(kArticulo),
                              {
                                  col::text("referencia", 60),
                                  col::text("codigo_barras", 40).blank(),
                                  col::text("descripcion", 200),
                                  col::text("familia", 80).blank(),
                                  col::text("tipo", 10).def("recambio"),
                                  col::decimal("stock_actual", 10, 3).def(kCero3),
                                  col::decimal("stock_minimo", 10, 3).def(kCero3),
                                  col::text("ubicacion", 40).blank(),
                                  col::decimal("coste_medio", 12, 2).def(kCero2),
                                  col::decimal("pvp", 12, 2).def(kCero2),
                                  col::decimal("tipo_iva", 5, 2).def(kIva21),
                                  col::boolean("activo").def(true),
                              },
                              {live_unique("uniq_articulo_referencia_por_taller", {"taller", "referencia"})}),
          create_tenant_table(
              t(kSerie),
              {
                  col::text("codigo", 10),
                  col::text("descripcion", 100).blank(),
                  col::text("tipo_documento", 14).def("factura"),
                  col::uint32("ultimo_numero").def(0),
                  col::uint16("anio_ejercicio"),
                  col::boolean("activa").def(true),
              },
              {live_unique("uniq_serie_codigo_ejercicio_por_taller", {"taller", "codigo", "anio_ejercicio"})}),
          create_tenant_table(t(kVehiculo),
                              {
                                  col::text("matricula", 15),
                                  col::text("vin_bastidor", 20).blank(),
                                  col::reference("cliente", t(kCliente), OnDelete::protect),
                                  col::text("marca", 60).blank(),
                                  col::text("modelo", 80).blank(),
                                  col::text("version_comercial", 120).blank(),
                                  col::uint16("anio_matriculacion").null().blank(),
                                  // Seven fuel codes until 0013 widens it.
                                  col::text("combustible", 10).blank(),
                                  col::uint32("cilindrada_cc").null().blank(),
                                  col::uint32("potencia_kw").null().blank(),
                                  col::uint32("potencia_cv").null().blank(),
                                  col::text("codigo_motor", 40).blank(),
                                  col::text("tipo_mine", 40).blank(),
                                  col::uint32("ktype_id").null().blank(),
                                  col::text("distintivo_ambiental", 10).blank(),
                                  col::date("fecha_ultima_itv").null().blank(),
                                  col::date("fecha_proxima_itv").null().blank(),
                                  col::uint32("km_actual").null().blank(),
                                  col::date("fecha_km_actual").null().blank(),
                                  col::date("fecha_proxima_revision").null().blank(),
                                  col::uint32("km_proxima_revision").null().blank(),
                                  col::text("color", 40).blank(),
                                  col::long_text("notas").blank(),
                                  col::text("fuente_autocompletado", 14).def("manual"),
                              },
                              {live_unique("uniq_vehiculo_matricula_por_taller", {"taller", "matricula"})}),
      });

  // Invoices and repair orders are linked, so the order matters: invoices are created without
  // their order column, then come the orders, then the lines that refer to both, and the last
  // operation adds the missing column. Declaring it with the invoice table would name a table that
  // does not exist yet. Deleting an order takes its lines with it, whereas an invoice that has
  // lines cannot be deleted. Both owners of a line are nullable and nothing here demands exactly
  // one. An invoice is unique by `numero_completo`, not by series and number.
  steps.emplace_back(
      "0003_factura_ordenreparacion_lineadocumento_and_more",
      std::vector<mig::Op>{
          create_tenant_table(t(kFactura),
                              {
                                  col::reference("serie", t(kSerie), OnDelete::protect),
                                  col::uint32("numero"),
                                  col::text("numero_completo", 40),
                                  col::text("tipo", 2).def("F1"),
                                  col::reference("cliente", t(kCliente), OnDelete::protect).null().blank(),
                                  col::reference("vehiculo", t(kVehiculo), OnDelete::protect).null().blank(),
                                  col::date("fecha_expedicion"),
                                  col::decimal("base_imponible", 12, 2).def(kCero2),
                                  col::decimal("cuota_iva", 12, 2).def(kCero2),
                                  col::decimal("total", 12, 2).def(kCero2),
                                  col::text("estado", 8).def("emitida"),
                                  col::reference("factura_rectificada", t(kFactura), OnDelete::protect).null().blank(),
                                  col::text("motivo_rectificacion", 200).blank(),
                              },
                              {live_unique("uniq_factura_numero_completo_por_taller", {"taller", "numero_completo"})}),
          create_tenant_table(t(kOrdenReparacion),
                              {
                                  col::uint32("numero"),
                                  col::reference("cliente", t(kCliente), OnDelete::protect),
                                  col::reference("vehiculo", t(kVehiculo), OnDelete::protect),
                                  // Six states until 0029 widens it.
                                  col::text("estado", 12).def("abierta"),
                                  col::instant("fecha_apertura"),
                                  col::instant("fecha_entrada_vehiculo").null().blank(),
                                  col::instant("fecha_prevista_entrega").null().blank(),
                                  col::instant("fecha_entrega_real").null().blank(),
                                  col::uint32("km_entrada").null().blank(),
                                  col::long_text("descripcion_averia_cliente").blank(),
                                  col::long_text("diagnostico").blank(),
                                  col::long_text("observaciones").blank(),
                              },
                              {live_unique("uniq_or_numero_por_taller", {"taller", "numero"})}),
          create_tenant_table(
              t(kLineaDocumento),
              {
                  col::reference("orden_reparacion", t(kOrdenReparacion), OnDelete::cascade).null().blank(),
                  col::reference("factura", t(kFactura), OnDelete::protect).null().blank(),
                  col::text("tipo", 10).def("recambio"),
                  col::reference("articulo", t(kArticulo), OnDelete::protect).null().blank(),
                  col::text("descripcion", 200),
                  col::decimal("cantidad", 10, 3).def("1.000"),
                  col::decimal("precio_unitario", 12, 2).def(kCero2),
                  col::decimal("descuento_pct", 5, 2).def(kCero2),
                  col::decimal("tipo_iva", 5, 2).def(kIva21),
                  col::uint32("orden").def(0),
              }),
          add_column(t(kFactura),
                     col::reference("orden_reparacion", t(kOrdenReparacion), OnDelete::protect).null().blank()),
      });

  // Suppliers are created before the article column that points at them. The two links behave
  // differently on deletion: an article merely loses its usual supplier, but a purchase price
  // protects both its article and its supplier, so a supplier with recorded prices cannot be
  // deleted. Articles that already exist get 0.00 as `precio_compra` and no supplier. The price
  // table has no unique set, so one article, supplier and date may have several rows, and a reader
  // that wants a single price has to choose among them.
  steps.emplace_back(
      "0004_articulo_precio_compra_proveedor_and_more",
      std::vector<mig::Op>{
          create_tenant_table(t(kProveedor),
                              {
                                  col::text("nombre", 160),
                                  col::text("nif", 12).blank(),
                                  col::email("email").blank(),
                                  col::text("telefono", 20).blank(),
                                  col::text("persona_contacto", 120).blank(),
                                  col::text("direccion", 200).blank(),
                                  col::long_text("notas").blank(),
                                  col::boolean("activo").def(true),
                              }),
          add_column(t(kArticulo), col::decimal("precio_compra", 12, 2).def(kCero2)),
          add_column(t(kArticulo),
                     col::reference("proveedor_habitual", t(kProveedor), OnDelete::set_null).null().blank()),
          create_tenant_table(t(kPrecioCompraProveedor),
                              {
                                  col::reference("articulo", t(kArticulo), OnDelete::protect),
                                  col::reference("proveedor", t(kProveedor), OnDelete::protect),
                                  col::decimal("precio", 12, 2),
                                  col::date("fecha"),
                                  col::text("referencia_proveedor", 60).blank(),
                                  col::text("notas", 200).blank(),
                              }),
      });

  // `coste` is nullable and has no default, unlike the 0.00 of the other money columns that have
  // one, so an unknown cost stays distinct from a free job. The record protects its vehicle but
  // outlives its repair order, whose link is set to null when the order goes. The next date and
  // the next mileage are independent: a record may carry either, both or neither, and code that
  // looks for due work has to allow for each case.
  steps.emplace_back(
      "0005_registromantenimiento",
      std::vector<mig::Op>{
          create_tenant_table(
              t(kRegistroMantenimiento),
              {
                  col::reference("vehiculo", t(kVehiculo), OnDelete::protect),
                  col::text("tipo", 14).def("otro"),
                  col::date("fecha"),
                  col::uint32("km").null().blank(),
                  col::text("descripcion", 200).blank(),
                  col::decimal("coste", 12, 2).null().blank(),
                  col::reference("orden_reparacion", t(kOrdenReparacion), OnDelete::set_null).null().blank(),
                  col::date("proxima_fecha").null().blank(),
                  col::uint32("proximo_km").null().blank(),
              }),
      });

  // Appointments keep the base `origen` until 0021 gives them their own.
  steps.emplace_back(
      "0006_cita",
      std::vector<mig::Op>{
          create_tenant_table(t(kCita),
                              {
                                  col::reference("cliente", t(kCliente), OnDelete::protect),
                                  col::reference("vehiculo", t(kVehiculo), OnDelete::set_null).null().blank(),
                                  col::date("fecha"),
                                  col::time("hora").null().blank(),
                                  col::text("motivo", 12).def("otro"),
                                  col::text("estado", 12).def("pendiente"),
                                  col::text("descripcion", 200).blank(),
                                  col::long_text("notas").blank(),
                                  col::boolean("generada_auto").def(false),
                              }),
      });

  // Makes are created before the models that refer to them, and a make with models cannot be
  // deleted. The `marca` and `modelo` of a vehicle remain the free text of 0002, with no reference
  // to these tables, so renaming an entry here leaves existing vehicles as they are. Either end of
  // a model's year range may be null, and nothing in the table requires `anio_desde` to be the
  // earlier one. Names carry no unique set at this step.
  steps.emplace_back("0007_marcavehiculo_modelovehiculo_and_more",
                     std::vector<mig::Op>{
                         create_tenant_table(t(kMarcaVehiculo),
                                             {
                                                 col::text("nombre", 60),
                                                 col::boolean("activo").def(true),
                                             }),
                         create_tenant_table(t(kModeloVehiculo),
                                             {
                                                 col::reference("marca", t(kMarcaVehiculo), OnDelete::protect),
                                                 col::text("nombre", 80),
                                                 col::uint16("anio_desde").null().blank(),
                                                 col::uint16("anio_hasta").null().blank(),
                                                 col::boolean("activo").def(true),
                                             }),
                     });

  // The table may already hold customers, so each new column has a value for them: blank text,
  // null or false. The two `consiente_` flags start at false, which means that an existing
  // customer has agreed to neither use until someone records it. `consentimiento_en` stays null
  // even for a row whose `consentimiento_rgpd` was already true, so that flag can be set without a
  // date. The address columns differ from the workshop's: `codigo_postal` instead of `cp`, and 100
  // characters instead of 80 for town and province.
  steps.emplace_back("0008_cliente_codigo_postal_cliente_consentimiento_en_and_more",
                     std::vector<mig::Op>{
                         add_column(t(kCliente), col::text("codigo_postal", 10).blank()),
                         add_column(t(kCliente), col::date("consentimiento_en").null().blank()),
                         add_column(t(kCliente), col::boolean("consiente_comercial").def(false)),
                         add_column(t(kCliente), col::boolean("consiente_recordatorios").def(false)),
                         add_column(t(kCliente), col::text("direccion", 200).blank()),
                         add_column(t(kCliente), col::text("municipio", 100).blank()),
                         add_column(t(kCliente), col::long_text("notas").blank()),
                         add_column(t(kCliente), col::text("politica_version", 20).blank()),
                         add_column(t(kCliente), col::text("provincia", 100).blank()),
                     });

  // With this step a document line gains a third possible owner, nullable like the other two;
  // deleting an estimate removes its lines, as with a repair order. The estimate table has to come
  // first because the new line column refers to it. `orden_generada` can be declared at once,
  // since orders exist from 0003, and it becomes null if that order is deleted, so the estimate
  // survives. `numero` has no default and is unique per workshop among estimates alone: estimate 7
  // and repair order 7 can coexist.
  steps.emplace_back(
      "0009_presupuesto_lineadocumento_presupuesto_and_more",
      std::vector<mig::Op>{
          create_tenant_table(
              t(kPresupuesto),
              {
                  col::uint32("numero"),
                  col::reference("cliente", t(kCliente), OnDelete::protect),
                  col::reference("vehiculo", t(kVehiculo), OnDelete::protect),
                  // Five states until 0029 widens it.
                  col::text("estado", 12).def("borrador"),
                  col::date("fecha"),
                  col::date("fecha_validez").null().blank(),
                  col::long_text("descripcion").blank(),
                  col::long_text("notas").blank(),
                  col::reference("orden_generada", t(kOrdenReparacion), OnDelete::set_null).null().blank(),
              },
              {live_unique("uniq_presupuesto_numero_por_taller", {"taller", "numero"})}),
          add_column(t(kLineaDocumento),
                     col::reference("presupuesto", t(kPresupuesto), OnDelete::cascade).null().blank()),
      });

  // Existing repair orders take the default "averia", as nothing on the row tells what kind of job
  // it was. This `tipo` is separate from the `tipo` of a document line, which has its own default.
  steps.emplace_back("0010_ordenreparacion_tipo",
                     std::vector<mig::Op>{
                         add_column(t(kOrdenReparacion), col::text("tipo", 14).def("averia")),
                     });

  // domain_chain moves these ten steps out in vector order, ahead of those from steps_0011_0020,
  // so 0010 must stay last here.
  return steps;
}

}  // namespace vel::domain::migrations::detail
