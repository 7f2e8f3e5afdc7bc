// Stock movements and their refusals, purchase-order totals and the current
// purchase price.
#include "vel_domain/services/inventario.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vel_core/errors.h"
#include "vel_core/orm/signals.h"
#include "vel_domain/tenancy.h"
#include "vel_domain/tests/fixture_documentos.h"

namespace inventario {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace vel::domain::testing_documentos;
using services::aplicar_movimiento;
using services::DatosMovimiento;

class Inventario : public DocumentosDb {
 protected:
  // Reads the row again, so that checks see the database and not the object in memory. It also
  // works with no workshop set, and for articles of another workshop.
  Articulo guardado(const Articulo& a) const { return Articulo::todos().get({{"pk", a.id.get()}}); }
  // Nothing of a refused movement reached the database.
  void sin_cambios(const Articulo& a, const char* stock) const {
    const Articulo g = guardado(a);
    EXPECT_EQ(g.stock_actual.get(), dec(stock));
    // The version catches a write that left the stock value as it was. The count below spans all
    // articles, so this helper suits tests in which no movement succeeded.
    EXPECT_EQ(g.version_fila.get(), a.version_fila.get());
    EXPECT_EQ(MovimientoStock::todos().count(), 0);
  }
};

TEST_P(Inventario, MovementsSetTheStockAndLedgerTheResult) {
  struct Case {
    const char *stock, *tipo, *cantidad, *resultado;
  };
  // An entrada adds, 5 + 3 = 8; a salida subtracts, 1.5 - 0.25 = 1.25; an ajuste replaces, so -2
  // with 0.5 becomes 0.5. Results are compared as text and need their three decimals.
  const Case cases[] = {
      {"5", "entrada", "3", "8.000"},     {"5", "salida", "8", "-3.000"},  // exits may leave it negative
      {"5", "ajuste", "2", "2.000"},                                       // a count, not a difference
      {"1.5", "salida", "0.25", "1.250"}, {"-2", "ajuste", "0.5", "0.500"},
  };
  // Sets the workshop until the end of the scope; aplicar_movimiento throws without one, as a
  // later test shows.
  UsarTaller en(taller_.id.get());
  int n = 0;
  for (const auto& c : cases) {
    const std::string caso = std::string(c.stock) + " " + c.tipo + " " + c.cantidad;
    const Articulo a = articulo(taller_, "REF-" + std::to_string(++n), c.stock);
    const core::Date dia = fecha(2026, 3, 14);
    const MovimientoStock m = aplicar_movimiento(a, {.tipo = c.tipo,
                                                     .cantidad = dec(c.cantidad),
                                                     .motivo = "Recuento",
                                                     .referencia = "Manual",
                                                     .coste_unitario = dec("3.10"),
                                                     .fecha = dia});
    const Articulo g = guardado(a);
    EXPECT_EQ(g.stock_actual->to_string(), c.resultado) << caso;
    // a still holds the values from before the movement, so it serves as the baseline for the
    // version and the timestamp.
    EXPECT_EQ(g.version_fila.get(), a.version_fila.get() + 1) << caso;
    EXPECT_GT(g.actualizado_en.get(), a.actualizado_en.get()) << caso;
    // The movement's unit cost of 3.10 goes to the ledger row and leaves the article's average
    // cost alone, for an entrada too.
    EXPECT_EQ(g.coste_medio.get(), dec("4.20")) << caso;

    const MovimientoStock s = MovimientoStock::todos().get({{"pk", m.id.get()}});
    EXPECT_EQ(s.taller.id(), taller_.id.get());
    EXPECT_EQ(s.articulo.id(), a.id.get());
    EXPECT_EQ(s.tipo.get(), c.tipo);
    EXPECT_EQ(s.cantidad.get(), dec(c.cantidad)) << caso;
    EXPECT_EQ(s.stock_resultante->to_string(), c.resultado) << caso;
    EXPECT_EQ(s.coste_unitario.get(), dec("3.10"));
    EXPECT_EQ(s.motivo.get(), "Recuento");
    EXPECT_EQ(s.referencia.get(), "Manual");
    EXPECT_EQ(s.fecha.get(), dia);
  }
  const Articulo a = articulo(taller_, "SIN-FECHA", "0");
  // Without a date the movement gets today's, in local time.
  EXPECT_EQ(aplicar_movimiento(a, {.tipo = "entrada", .cantidad = dec("1")}).fecha.get(), core::today_local());
}

TEST_P(Inventario, RefusedMovementsWriteNothing) {
  const std::string cantidad = "La cantidad del movimiento debe ser mayor que cero.";
  struct Case {
    const char *tipo, *cantidad;
    std::string mensaje;
  };
  // Zero is refused whatever its scale, "0.000" included, and for an ajuste as well, although
  // there the quantity is a count.
  const Case cases[] = {
      {"ajuste", "0", cantidad},
      {"entrada", "-1", cantidad},
      {"salida", "0.000", cantidad},
      {"traspaso", "0", cantidad},  // the quantity is checked first
      {"traspaso", "2", "Tipo de movimiento desconocido: 'traspaso'"},
      {"", "2", "Tipo de movimiento desconocido: ''"},
  };
  UsarTaller en(taller_.id.get());
  const Articulo a = articulo(taller_, "REF-1", "5");
  for (const auto& c : cases) {
    try {
      aplicar_movimiento(a, {.tipo = c.tipo, .cantidad = dec(c.cantidad)});
      ADD_FAILURE() << c.tipo << " " << c.cantidad << ": se esperaba un error";
    } catch (const core::DomainError& e) {
      EXPECT_EQ(e.message(), c.mensaje) << c.tipo << " " << c.cantidad;
    }
  }
  // Checked once after all six refusals, against the version the article had when created.
  sin_cambios(a, "5");
}

TEST_P(Inventario, ArticlesTheTenantAccessorDoesNotSeeAreNotMoved) {
  const Articulo propio = articulo(taller_, "REF-1", "5");
  const DatosMovimiento salida{.tipo = "salida", .cantidad = dec("1")};
  // No workshop has been set yet, so the call fails although the article belongs to taller_ and
  // has stock.
  EXPECT_THROW(aplicar_movimiento(propio, salida), TenantNoFijado);  // strict mode, no workshop

  const Taller otro = taller("Talleres Dos");
  // Has the same reference as propio but belongs to the other workshop, so it must count as not
  // found.
  const Articulo ajeno = articulo(otro, "REF-1", "5");
  Articulo borrado = articulo(taller_, "REF-2", "5");
  borrado.soft_delete();
  {
    UsarTaller en(taller_.id.get());
    EXPECT_THROW(aplicar_movimiento(ajeno, salida), orm::DoesNotExist);
    EXPECT_THROW(aplicar_movimiento(borrado, salida), orm::DoesNotExist);
  }
  // The scope above has ended: these checks run with no workshop set, which guardado allows.
  sin_cambios(propio, "5");
  sin_cambios(ajeno, "5");
}

TEST_P(Inventario, AFailureAfterTheLockRollsBackLedgerAndStock) {
  // Throws when a movement row has just been saved, so the failure strikes with work already done.
  // The label limits the handler to MovimientoStock; creating the article below doesn't trigger
  // it.
  orm::signals::post_save.connect([](const orm::SignalArgs&) { throw db::OperationalError("prueba", "", "caída"); },
                                  "inventario_test_fallo", MovimientoStock::model_meta().label);
  UsarTaller en(taller_.id.get());
  const Articulo a = articulo(taller_, "REF-1", "5");
  EXPECT_THROW(aplicar_movimiento(a, {.tipo = "entrada", .cantidad = dec("2")}), db::OperationalError);
  // Must run before the test ends, or the handler would break movements in later tests. The
  // EXPECT_THROW above doesn't stop the test on failure, so this line is still reached.
  orm::signals::post_save.disconnect("inventario_test_fallo");
  sin_cambios(a, "5");
}

TEST_P(Inventario, ConcurrentMovementsOfOneArticleLoseNoUpdate) {
  const Articulo a = articulo(taller_, "REF-1", "0");
  constexpr int kPorHilo = 15;
  auto escritor = [&] {
    // Each thread sets the workshop for itself; the main thread sets none.
    UsarTaller en(taller_.id.get());
    try {
      for (int i = 0; i < kPorHilo; ++i) {
        // One transaction per pass, ended before the next begins, so the two threads can
        // alternate. Both share an article object whose stock stays 0: a service that trusted it
        // instead of the stored row would end at 1, not 30.
        db::Atomic peticion(alias());
        aplicar_movimiento(a, {.tipo = "entrada", .cantidad = dec("1")});
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  };
  std::thread h1(escritor), h2(escritor);
  h1.join();
  h2.join();
  EXPECT_EQ(guardado(a).stock_actual.get(), Decimal(2 * kPorHilo));
  // Each movement saw the stock the previous one wrote.
  const auto resultados = MovimientoStock::todos().order_by({"stock_resultante"}).values_list({"stock_resultante"});
  ASSERT_EQ(resultados.size(), 2u * kPorHilo);
  // The 30 ledger rows must hold 1 to 30, each once. Two movements starting from the same stock
  // would leave a duplicate.
  for (std::size_t i = 0; i < resultados.size(); ++i)
    EXPECT_EQ(resultados[i][0].as<Decimal>(), Decimal(static_cast<std::int64_t>(i + 1)));
}

TEST_P(Inventario, PurchaseOrderTotalsSubtractReturns) {
  auto proveedor = de<Proveedor>(taller_);
  proveedor.nombre = "Recambios Norte";
  proveedor.save();
  auto pedido = de<PedidoProveedor>(taller_);
  pedido.proveedor = proveedor.id.get();
  // The order has to be saved before the lines are made, because they take its id.
  services::asignar_numero_y_guardar(pedido);
  auto linea = [&](const char* cantidad, const char* precio, bool devolucion) {
    auto l = de<LineaPedidoProveedor>(taller_);
    l.pedido = pedido.id.get();
    l.descripcion = "Pastillas";
    l.cantidad = dec(cantidad);
    l.precio_unitario = dec(precio);
    l.es_devolucion = devolucion;
    l.save();
    return l;
  };
  linea("3", "12.50", false);
  auto devuelta = linea("1", "5.00", true);
  // 3 x 12.50 - 1 x 5.00 = 32.50.
  EXPECT_EQ(pedido.total().to_string(), "32.50");
  EXPECT_EQ(devuelta.total_linea().to_string(), "-5.00");
  EXPECT_TRUE(devuelta.pendiente_devolucion());
  // Changed in memory without saving: pendiente_devolucion() looks at the object itself.
  devuelta.devolucion_resuelta = true;
  EXPECT_FALSE(devuelta.pendiente_devolucion());

  const auto pequena = linea("0.125", "0.10", false);
  // 0.125 x 0.10 = 0.0125, which becomes 0.01 in the line and raises the order from 32.50 to
  // 32.51.
  EXPECT_EQ(pequena.total_linea().to_string(), "0.01");
  EXPECT_EQ(pedido.total().to_string(), "32.51");
  auto borrada = linea("100", "1.00", false);
  // The line would add 100.00, but a soft-deleted line no longer counts.
  borrada.soft_delete();
  EXPECT_EQ(pedido.total().to_string(), "32.51");
}

TEST_P(Inventario, CurrentPurchasePriceIsTheNewestDate) {
  auto proveedor = [&](const char* nombre) {
    auto p = de<Proveedor>(taller_);
    p.nombre = nombre;
    p.save();
    return p;
  };
  const Proveedor norte = proveedor("Norte"), sur = proveedor("Sur");
  const Articulo a = articulo(taller_, "REF-1", "0");
  auto precio = [&](const Proveedor& p, core::Date dia, const char* importe) {
    auto r = de<PrecioCompraProveedor>(taller_);
    r.articulo = a.id.get();
    r.proveedor = p.id.get();
    r.fecha = dia;
    r.precio = dec(importe);
    r.save();
    return r;
  };
  UsarTaller en(taller_.id.get());
  // With no price recorded the result is empty, not a price of zero.
  EXPECT_FALSE(services::precio_compra_actual(a, norte).has_value());
  precio(norte, fecha(2026, 2, 1), "10.00");
  precio(norte, fecha(2026, 1, 1), "8.00");  // entered later, but older
  precio(sur, fecha(2026, 3, 1), "7.00");
  EXPECT_EQ(services::precio_compra_actual(a, norte)->precio.get(), dec("10.00"));
  // With equal dates the later entry wins, so a price can be corrected on the same day.
  precio(norte, fecha(2026, 2, 1), "11.00");  // same day, entered later
  EXPECT_EQ(services::precio_compra_actual(a, norte)->precio.get(), dec("11.00"));
  // Prices are kept apart by supplier: Sur's 7.00 has the newest date of all and still didn't
  // affect the answers for Norte.
  EXPECT_EQ(services::precio_compra_actual(a, sur)->precio.get(), dec("7.00"));
}

// Runs each TEST_P above once per engine, so an expectation added there has to hold on SQLite,
// both in a file and in memory, and on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Engines, Inventario,
                         ::testing::Values(TestEngine::sqlite_file, TestEngine::sqlite_memory, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace inventario
