// Money of document lines and documents, the freeze of invoice lines and the
// conversion of an estimate into a repair order.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vel_core/errors.h"
#include "vel_domain/tests/fixture_documentos.h"

namespace documento {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace vel::domain::testing_documentos;

// Works on lines built in memory, so it runs once and not per engine. The base is cantidad ×
// precio less the discount, rounded to cents; the VAT is rounded as its own amount, and the total
// adds the two rounded figures.
TEST(DineroLinea, HalvesRoundAwayFromZeroPerAmount) {
  struct Case {
    const char *cantidad, *precio, *dto, *iva, *base, *cuota, *total;
  };
  // In the first row 3 × 10.00 is 30.00, less 10% is 27.00; 21% of that is 5.67, so 32.67. In the
  // second, 0.125 becomes 0.13 and its VAT 0.03, giving 0.16, where rounding the unrounded sum
  // 0.15125 once would give 0.15. Half to even would turn 0.125 into 0.12 and the VAT 2.625 into
  // 2.62, so these rows tell the two rules apart.
  const Case cases[] = {
      {"3", "10.00", "10", "21", "27.00", "5.67", "32.67"},
      {"0.125", "1.00", "0", "21", "0.13", "0.03", "0.16"},
      {"-0.125", "1.00", "0", "21", "-0.13", "-0.03", "-0.16"},  // rectifying line
      {"0.5", "0.01", "0", "21", "0.01", "0.00", "0.01"},        // base exactly 0.005
      {"-0.5", "0.01", "0", "21", "-0.01", "0.00", "-0.01"},
      {"2.675", "1.00", "0", "0", "2.68", "0.00", "2.68"},  // 2.675 is below half in binary floating point
      {"1", "2.50", "0", "21", "2.50", "0.53", "3.03"},     // VAT exactly 0.525
      {"-1", "12.50", "0", "21", "-12.50", "-2.63", "-15.13"},
      {"1", "0.15", "50", "21", "0.08", "0.02", "0.10"},  // discount leaves 0.075
      {"1", "19.99", "0", "10", "19.99", "2.00", "21.99"},
  };
  for (const auto& c : cases) {
    const auto l = linea(c.cantidad, c.precio, c.dto, c.iva);
    const std::string caso = std::string(c.cantidad) + " × " + c.precio + " -" + c.dto + "% +" + c.iva + "%";
    // Comparing text fixes the scale too: an amount has to print as 2.00 or 0.00, not as 2 or 0.
    EXPECT_EQ(l.base_linea().to_string(), c.base) << caso;
    EXPECT_EQ(l.cuota_iva_linea().to_string(), c.cuota) << caso;
    EXPECT_EQ(l.total_linea().to_string(), c.total) << caso;
  }
}

// Gives the shared fixture a suite name of its own, the one instantiated per engine at the end.
class Documentos : public DocumentosDb {};

TEST_P(Documentos, TotalsSumTheRoundedLinesOfLiveLinesOnly) {
  auto orden = documento<OrdenReparacion>();
  services::asignar_numero_y_guardar(orden);
  // The handles are kept so that one line can be soft-deleted further down.
  LineaDocumento lineas[] = {linea_de(orden, "0.333", "1.00"), linea_de(orden, "0.333", "1.00"),
                             linea_de(orden, "0.333", "1.00")};
  // Each line is 0.33 + 0.07, so 0.99 + 0.21 and not the 1.00 of the unrounded sum.
  EXPECT_EQ(orden.base_imponible().to_string(), "0.99");
  EXPECT_EQ(orden.total_iva().to_string(), "0.21");
  EXPECT_EQ(orden.total().to_string(), "1.20");

  // The order object is not read again after this, so its totals must come from the lines as
  // stored at the time of the call. Two lines remain: 0.66 + 0.14 = 0.80.
  lineas[1].soft_delete();
  EXPECT_EQ(orden.base_imponible().to_string(), "0.66");
  EXPECT_EQ(orden.total().to_string(), "0.80");

  auto presupuesto = documento<Presupuesto>();
  services::asignar_numero_y_guardar(presupuesto);
  // A document with no lines totals zero, still with two decimals.
  EXPECT_EQ(presupuesto.total().to_string(), "0.00");
  linea_de(presupuesto, "3", "10.00", "10");
  // A negative line subtracts from the sums: 27.00 - 0.13 = 26.87 and 5.67 - 0.03 = 5.64, so
  // 32.51.
  linea_de(presupuesto, "-0.125", "1.00");
  EXPECT_EQ(presupuesto.base_imponible().to_string(), "26.87");
  EXPECT_EQ(presupuesto.total_iva().to_string(), "5.64");
  EXPECT_EQ(presupuesto.total().to_string(), "32.51");
}

TEST_P(Documentos, InvoiceLinesAreFrozenOnceStored) {
  // The series and the invoice are stored first because the lines below refer to the invoice by
  // id.
  auto serie = de<Serie>(taller_);
  serie.codigo = "F";
  serie.anio_ejercicio = 2026;
  serie.save();
  auto factura = de<Factura>(taller_);
  factura.serie = serie.id.get();
  factura.numero = 1;
  factura.numero_completo = "F-2026-0001";
  factura.save();

  const std::string modificar = "No se puede modificar una línea de una factura emitida (documento append-only).";
  const std::string borrar = "No se puede borrar una línea de una factura emitida (documento append-only).";
  struct Case {
    const char* accion;
    std::function<void(LineaDocumento&)> hacer;
    const std::string& mensaje;
  };
  // Each entry is one way to change or remove a stored invoice line, with the refusal it must
  // meet. Saving without a change is refused as well, so the rule is about the write and not about
  // a difference in values.
  const Case cases[] = {
      {"descripción cambiada",
       [](LineaDocumento& l) {
         l.descripcion = "Otra";
         l.save();
       },
       modificar},
      {"guardada sin cambios", [](LineaDocumento& l) { l.save(); }, modificar},
      {"enlace a la factura quitado",
       [](LineaDocumento& l) {
         // By the time of the save the line in memory no longer points to an invoice. The guard
         // therefore can't rely on the current value of this field, or unlinking a line would be a
         // way to unfreeze it.
         l.factura = std::nullopt;
         l.save();
       },
       modificar},
      {"borrado lógico", [](LineaDocumento& l) { l.soft_delete(); }, borrar},
      {"borrado físico", [](LineaDocumento& l) { l.delete_(); }, borrar},
  };
  // Every case gets its own new line, so the outcome of one can't influence the next.
  for (const auto& c : cases) {
    auto l = linea("1", "10.00");
    l.taller = taller_.id.get();
    l.factura = factura.id.get();
    // The first save is the insert, which is allowed; the freeze applies to whatever follows it.
    // ASSERT ends the test here because the later checks need a stored row.
    ASSERT_NO_THROW(l.save()) << "crear una línea de factura";
    try {
      c.hacer(l);
      ADD_FAILURE() << c.accion << ": se esperaba un error";
    } catch (const core::DomainError& e) {
      EXPECT_EQ(e.message(), c.mensaje) << c.accion;
    }
    const auto guardada = LineaDocumento::todos().get({{"pk", l.id.get()}});
    EXPECT_EQ(guardada.version_fila.get(), 1) << c.accion;
    EXPECT_EQ(guardada.descripcion.get(), "Línea") << c.accion;
    EXPECT_TRUE(guardada.factura.has_value()) << c.accion;
    EXPECT_FALSE(guardada.esta_borrado()) << c.accion;
  }

  // Lines of other documents change and go freely.
  auto orden = documento<OrdenReparacion>();
  services::asignar_numero_y_guardar(orden);
  auto l = linea_de(orden, "1", "5.00");
  l.descripcion = "Cambiada";
  EXPECT_NO_THROW(l.save());
  EXPECT_NO_THROW(l.soft_delete());
  EXPECT_NO_THROW(l.delete_());
  EXPECT_FALSE(LineaDocumento::todos().filter({{"pk", l.id.get()}}).exists());
}

TEST_P(Documentos, ConversionCopiesLiveLinesOnceAndKeepsTheEstimatesOwn) {
  auto p = documento<Presupuesto>();
  p.descripcion = "Ruido al frenar";
  p.facturar_como_empresa = true;
  services::asignar_numero_y_guardar(p);
  // The lines are created in the reverse of their orden values, so the copies can't match by
  // creation order alone.
  auto l2 = linea_de(p, "2", "45.00", "5");
  l2.orden = 2;
  l2.tipo = "mano_obra";
  l2.save();
  auto l1 = linea_de(p, "1", "30.00");
  l1.orden = 1;
  // One source line carries an approval, which gives meaning to the later check that the copies
  // have none.
  l1.aprobada = true;
  l1.save();
  // This soft-deleted line must be neither copied nor counted in the total, yet it stays with the
  // estimate.
  auto borrada = linea_de(p, "9", "9.00");
  borrada.soft_delete();

  OrdenReparacion orden = p.convertir_a_orden();
  EXPECT_EQ(orden.numero.get(), 1);
  EXPECT_EQ(orden.taller.id(), taller_.id.get());
  EXPECT_EQ(orden.cliente.id(), cliente_.id.get());
  EXPECT_EQ(orden.vehiculo.id(), vehiculo_.id.get());
  EXPECT_EQ(orden.descripcion_averia_cliente.get(), "Ruido al frenar");
  EXPECT_EQ(orden.estado.get(), EstadoOR::abierta);
  EXPECT_EQ(orden.tipo.get(), TipoOrden::averia);

  // Sorting by orden pairs copy 0 with l1 and copy 1 with l2 in the loop below.
  const auto copias = LineaDocumento::todos().filter({{"orden_reparacion", orden.id.get()}}).order_by({"orden"}).all();
  ASSERT_EQ(copias.size(), 2u);
  const LineaDocumento* origen[] = {&l1, &l2};
  for (std::size_t i = 0; i < copias.size(); ++i) {
    const auto& c = copias[i];
    EXPECT_NE(c.id.get(), origen[i]->id.get());
    EXPECT_FALSE(c.presupuesto.has_value());
    for (const char* campo :
         {"orden", "tipo", "articulo", "descripcion", "cantidad", "precio_unitario", "descuento_pct", "tipo_iva"})
      EXPECT_EQ(c.get_value(campo), origen[i]->get_value(campo)) << campo;
    EXPECT_FALSE(c.aprobada.get().has_value());
  }
  // Both sides come to 139.76: 85.50 + 17.96 for the two hours less 5%, and 30.00 + 6.30 for the
  // other line.
  EXPECT_EQ(orden.total(), p.total());

  // Read from the database, so the state and the link to the order are checked as stored and not
  // as left in p.
  const auto guardado = Presupuesto::todos().get({{"pk", p.id.get()}});
  EXPECT_EQ(guardado.estado.get(), EstadoPresupuesto::convertido);
  EXPECT_EQ(guardado.orden_generada.get(), orden.id.get());
  // Three lines remain, the two live ones and the deleted one: conversion copies lines and doesn't
  // move them.
  EXPECT_EQ(LineaDocumento::todos().filter({{"presupuesto", p.id.get()}}).count(), 3);

  // A second conversion returns the same order and creates nothing.
  auto otra_vez = Presupuesto::todos().get({{"pk", p.id.get()}});
  // This copy was loaded after the conversion, so the order it returns has to be found through the
  // stored link.
  EXPECT_EQ(otra_vez.convertir_a_orden().id.get(), orden.id.get());
  EXPECT_EQ(OrdenReparacion::todos().count(), 1);
  EXPECT_EQ(LineaDocumento::todos().filter({{"orden_reparacion", orden.id.get()}}).count(), 2);
}

TEST_P(Documentos, ConversionWithAGivenNumberUsesItWithoutRetry) {
  auto p = documento<Presupuesto>();
  services::asignar_numero_y_guardar(p);
  linea_de(p, "1", "10.00");
  EXPECT_EQ(p.convertir_a_orden(7).numero.get(), 7);

  // A number a live order already has is the database's refusal, and the
  // estimate stays as it was.
  auto q = documento<Presupuesto>();
  services::asignar_numero_y_guardar(q);
  linea_de(q, "1", "10.00");
  // The first order holds number 7. With an explicit number the clash reaches the caller instead
  // of leading to another number.
  EXPECT_THROW(q.convertir_a_orden(7), db::IntegrityError);
  const auto guardado = Presupuesto::todos().get({{"pk", q.id.get()}});
  // The checks from here on show that the failed conversion left nothing half done: the state is
  // still borrador, there is no link, and the one order and the one copied line belong to p.
  EXPECT_EQ(guardado.estado.get(), EstadoPresupuesto::borrador);
  EXPECT_FALSE(guardado.orden_generada.has_value());
  EXPECT_EQ(OrdenReparacion::todos().count(), 1);
  EXPECT_EQ(LineaDocumento::todos().filter({{"orden_reparacion__isnull", false}}).count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, Documentos,
                         ::testing::Values(TestEngine::sqlite_file, TestEngine::sqlite_memory, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace documento
