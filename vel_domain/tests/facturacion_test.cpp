// The invoicing service: node gating, series per node and kind, the proposal,
// issue from a repair order, the full negative rectification and the pure
// cancellation, with their refusals; and, on PostgreSQL, concurrent issues in
// one series and concurrent rectifications of one invoice.
#include "vel_domain/services/facturacion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/settings.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"

namespace facturaciontest {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace vel::domain::services;
using core::Date;
using core::Decimal;
using core::DomainError;
namespace db = core::db;
using db::dbtest::TestEngine;

// The result of from_ymd is dereferenced unchecked, so pass only dates that exist in the calendar.
core::Date fecha(int y, int m, int d) { return *core::Date::from_ymd(y, m, d); }

Decimal D(const char* s) { return Decimal::from_string(s); }

// One order line as text, turned into decimals by orden(). The defaults keep cases short: {"1",
// "10.00"} is one unit at 10.00 with no discount and 21 % VAT, that is 12.10 in total. Lines that
// share the default orden have no defined order among themselves, so tests that compare lines by
// position set it.
struct LineaDatos {
  const char* cantidad;
  const char* precio;
  const char* descuento = "0";
  const char* iva = "21";
  std::int64_t orden = 0;
};

// Runs every test once per engine on a new database holding one workshop, one customer and one
// vehicle. Strict tenancy is switched off, so the test bodies call the services without entering a
// workshop first; only the threads of the concurrency test do so, through usar_taller.
class Facturacion : public ::testing::TestWithParam<TestEngine> {
 protected:
  // GTEST_SKIP returns from here before anything is built, yet TearDown still runs, so what
  // TearDown touches must cope with pointers that were never set.
  void SetUp() override {
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    register_records();
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    const std::string a = db_->alias();
    // Sends every model and operation to the test database. The alias is captured by value because
    // the router outlives this function.
    db::set_router([a](std::string_view, db::Operation) { return a; });
    orm::create_tables(domain_metas(), a);
    core::context::set_tenant_strict_override(false);
    nodo("pc");
    taller_.nombre_comercial = "Talleres Uno";
    taller_.razon_social = "Talleres Uno S.L.";
    taller_.nif = "B00000001";
    taller_.save();
    cliente_ = cliente("12345678Z");
    // The workshop and the customer are saved before the vehicle, whose row refers to both.
    vehiculo_.taller = taller_.id.get();
    vehiculo_.cliente = cliente_.id.get();
    vehiculo_.matricula = "1234BCD";
    vehiculo_.save();
  }
  // The router is cleared before the database is destroyed, so nothing can be routed to an alias
  // that has gone. Resetting pointers that are still null after a skip does nothing.
  void TearDown() override {
    settings_.reset();
    core::context::set_tenant_strict_override(std::nullopt);
    db::set_router(nullptr);
    db_.reset();
  }

  void nodo(const char* n) { ajustes(nlohmann::json{{"VEL_NODO", n}}); }
  // Replaces the settings as a whole instead of merging, so an empty object leaves VEL_NODO
  // undefined. Assigning to the pointer alone would build the new scope before destroying the old
  // one, hence the separate reset.
  void ajustes(nlohmann::json valores) {
    settings_.reset();  // the previous scope ends first, so the new one stays in force
    settings_ = std::make_unique<core::ScopedSettings>(core::Settings(std::move(valores)));
  }

  // Saves a customer of the test workshop and returns it. The tax number is the one field that
  // varies, so that tests can pass a blank one.
  Cliente cliente(std::string nif) {
    Cliente c;
    c.taller = taller_.id.get();
    c.nombre = "Ana";
    c.apellidos = "Pérez";
    c.nif = std::move(nif);
    c.direccion = "Calle Mayor 1";
    c.save();
    return c;
  }

  // Saves an order with its lines and returns it, still abierta. A null customer means cliente_;
  // the vehicle is vehiculo_ in either case. The counter gives each order of a test its own
  // number.
  OrdenReparacion orden(const std::vector<LineaDatos>& lineas, const Cliente* c = nullptr) {
    OrdenReparacion o;
    o.taller = taller_.id.get();
    o.numero = ++numero_orden_;
    o.cliente = (c ? *c : cliente_).id.get();
    o.vehiculo = vehiculo_.id.get();
    o.save();
    for (const auto& l : lineas) {
      LineaDocumento ln;
      ln.taller = taller_.id.get();
      ln.orden_reparacion = o.id.get();
      ln.descripcion = "Línea " + std::to_string(l.orden);
      ln.cantidad = D(l.cantidad);
      ln.precio_unitario = D(l.precio);
      ln.descuento_pct = D(l.descuento);
      ln.tipo_iva = D(l.iva);
      ln.orden = l.orden;
      ln.save();
    }
    return o;
  }

  Serie serie(std::string_view tipo = TipoDocumento::FACTURA, std::int64_t anio = 2026) {
    return obtener_serie(taller_, tipo, anio);
  }

  // Issues with a fixed date, 10 May 2026, in the 2026 series that matches the kind and the
  // current node. The series is looked up, and created if needed, before the issue starts, so a
  // refused issue can still leave an empty series behind. The order is not const because a
  // successful issue changes its state.
  Factura emitir(OrdenReparacion& o, std::string_view tipo = TipoFactura::F1, const OpcionesEmision& op = {}) {
    return emitir_factura_desde_or(
        o, tipo, fecha(2026, 5, 10),
        serie(tipo == TipoFactura::F2 ? TipoDocumento::SIMPLIFICADA : TipoDocumento::FACTURA), op);
  }

  // Returns the message of a DomainError, or a fixed marker when nothing is thrown. Other
  // exceptions pass through and fail the test, so a database error cannot pass for a business
  // refusal.
  static std::string refusal(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const DomainError& e) {
      return e.what();
    }
    return "(sin negativa)";
  }

  static std::vector<LineaDocumento> lineas_de(const Factura& f) {
    return LineaDocumento::todos().filter({{"factura", f.id.get()}}).order_by({"orden"}).all();
  }
  // The recargar overloads read the row again by key, which separates what was stored from what
  // only changed in the caller's object.
  Serie recargar(const Serie& s) { return Serie::todos().get({{"pk", s.id.get()}}); }
  Factura recargar(const Factura& f) { return Factura::todos().get({{"pk", f.id.get()}}); }
  OrdenReparacion recargar(const OrdenReparacion& o) { return OrdenReparacion::todos().get({{"pk", o.id.get()}}); }

  // Saved and not just set in memory, because issuing and rectifying are not handed taller_: they
  // receive an order, a series or an invoice.
  void origen(std::string_view o) {
    taller_.facturacion_origen = std::string(o);
    taller_.save();
  }

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  std::unique_ptr<core::ScopedSettings> settings_;
  Taller taller_;
  Cliente cliente_;
  Vehiculo vehiculo_;
  std::int64_t numero_orden_ = 0;
};

TEST_P(Facturacion, NodeGatingFollowsTheWorkshopAndVelNodo) {
  struct Case {
    const char* nodo;
    std::string_view origen;
    bool puede;
    std::string refusal;
  };
  // The six pairs of two nodes and three origins, so no combination is left out.
  const Case cases[] = {
      {"pc", OrigenFacturacion::ambos, true, ""},
      {"web", OrigenFacturacion::ambos, true, ""},
      {"pc", OrigenFacturacion::pc, true, ""},
      {"web", OrigenFacturacion::web, true, ""},
      {"pc", OrigenFacturacion::web, false,
       "Desde el PC del taller no se pueden emitir facturas en este taller (configurado: «Solo desde la web»). "
       "Cámbialo en Configuración → Facturación."},
      {"web", OrigenFacturacion::pc, false,
       "Desde la web no se pueden emitir facturas en este taller (configurado: «Solo desde el PC del taller»). "
       "Cámbialo en Configuración → Facturación."},
  };
  for (const auto& c : cases) {
    nodo(c.nodo);
    // Setting the field without saving is enough here, since both checks receive this very object.
    taller_.facturacion_origen = std::string(c.origen);
    EXPECT_EQ(puede_facturar(taller_), c.puede) << c.nodo << " " << c.origen;
    EXPECT_EQ(refusal([&] { verificar_puede_facturar(taller_); }), c.puede ? "(sin negativa)" : c.refusal);
  }
  // Without VEL_NODO the node is the desktop.
  ajustes(nlohmann::json::object());
  taller_.facturacion_origen = std::string(OrigenFacturacion::pc);
  EXPECT_TRUE(puede_facturar(taller_));
}

TEST_P(Facturacion, SeriesPerNodeKindAndYear) {
  struct Case {
    const char* nodo;
    std::string_view tipo;
    std::string codigo;
  };
  const Case cases[] = {{"pc", TipoDocumento::FACTURA, "F"},        {"pc", TipoDocumento::SIMPLIFICADA, "FS"},
                        {"pc", TipoDocumento::RECTIFICATIVA, "FR"}, {"web", TipoDocumento::FACTURA, "W"},
                        {"web", TipoDocumento::SIMPLIFICADA, "WS"}, {"web", TipoDocumento::RECTIFICATIVA, "WR"}};
  for (const auto& c : cases) {
    nodo(c.nodo);
    const Serie s = serie(c.tipo);
    EXPECT_EQ(s.codigo.get(), c.codigo);
    EXPECT_EQ(s.tipo_documento.get(), c.tipo);
    EXPECT_EQ(s.ultimo_numero.get(), 0);
    EXPECT_TRUE(s.activa.get());
    EXPECT_EQ(serie(c.tipo).id.get(), s.id.get()) << c.codigo;  // found, not created again
  }
  nodo("pc");
  EXPECT_NE(serie(TipoDocumento::FACTURA, 2027).id.get(), serie(TipoDocumento::FACTURA, 2026).id.get());
  // Six series from the table plus F for 2027. The F series of 2026 asked for just above was found
  // again, so it adds none.
  EXPECT_EQ(Serie::todos().count(), 7);

  // An inactive series of that code and year is a clear refusal, not a second one.
  Serie fs = serie(TipoDocumento::SIMPLIFICADA);
  fs.activa = false;
  fs.save();
  EXPECT_EQ(refusal([&] { serie(TipoDocumento::SIMPLIFICADA); }),
            "La serie de facturación FS/2026 está desactivada: reactívela para poder emitir facturas en ella.");
  EXPECT_EQ(Serie::todos().count(), 7);
}

TEST_P(Facturacion, ProposalConsumesNothing) {
  Serie s = serie();
  // The counter is at 0, so the proposal is number 1, written as code, series year and five padded
  // digits.
  EXPECT_EQ(proponer_numeracion(s), std::make_pair(std::int64_t{1}, std::string("F-2026-00001")));
  // Proposing twice gives the same number, from the object in hand as from the stored row, because
  // the counter does not move.
  EXPECT_EQ(proponer_numeracion(s), proponer_numeracion(recargar(s)));
  EXPECT_EQ(recargar(s).ultimo_numero.get(), 0);
}

TEST_P(Facturacion, IssueCopiesTheLiveLinesAndLocksTheOrder) {
  // The lines are saved in the order 2, 1, 3, so the copies can only match the checks below if
  // they carry orden over.
  OrdenReparacion o =
      orden({{"3", "10.00", "10", "21", 2}, {"0.125", "1.00", "0", "21", 1}, {"1", "5.00", "0", "10", 3}});
  // A tombstoned line is not invoiced.
  LineaDocumento borrada = LineaDocumento::todos().filter({{"orden_reparacion", o.id.get()}, {"orden", 3}}).get();
  borrada.soft_delete();
  // Half past midnight in Madrid on 10 May is 22:30 UTC on 9 May, as summer time is two hours
  // ahead. The operation date expected below is the 10th, so it must be taken from the local day
  // and not from the UTC one.
  o.fecha_entrega_real = core::from_madrid(fecha(2026, 5, 10), *core::TimeOfDay::from_hms(0, 30));
  o.save();

  const Factura f = emitir(o, TipoFactura::F1, {.referencia_externa = "AEAT-9"});
  EXPECT_EQ(f.numero.get(), 1);
  EXPECT_EQ(f.numero_completo.get(), "F-2026-00001");
  EXPECT_EQ(f.tipo.get(), "F1");
  EXPECT_EQ(f.cliente_nombre.get(), "Ana Pérez");
  EXPECT_EQ(f.cliente_nif.get(), "12345678Z");
  EXPECT_EQ(f.cliente_direccion.get(), "Calle Mayor 1");
  EXPECT_EQ(f.fecha_operacion.get(), fecha(2026, 5, 10));
  EXPECT_EQ(f.referencia_externa.get(), "AEAT-9");
  EXPECT_EQ(f.orden_reparacion.get(), o.id.get());
  EXPECT_EQ(f.vehiculo.get(), vehiculo_.id.get());
  // 27.00 + 5.67 and 0.13 + 0.03.
  EXPECT_EQ(f.base_imponible.get(), D("27.13"));
  EXPECT_EQ(f.cuota_iva.get(), D("5.70"));
  EXPECT_EQ(f.total.get(), D("32.83"));
  EXPECT_EQ(recargar(f).total.get(), D("32.83"));

  const auto copias = lineas_de(f);
  ASSERT_EQ(copias.size(), 2u);
  EXPECT_EQ(copias[0].cantidad.get(), D("0.125"));
  EXPECT_EQ(copias[1].cantidad.get(), D("3"));
  EXPECT_EQ(copias[1].descuento_pct.get(), D("10"));
  for (const auto& c : copias) {
    // A copy belongs to the invoice alone. If it kept its link to the order, the order would count
    // it among its own lines.
    EXPECT_FALSE(c.orden_reparacion.has_value());
    EXPECT_FALSE(c.aprobada.get().has_value());
  }
  // The order keeps its own lines; it is facturada, also in the caller's object.
  EXPECT_EQ(LineaDocumento::todos().filter({{"orden_reparacion", o.id.get()}}).count(), 3);
  EXPECT_EQ(o.estado.get(), "facturada");
  EXPECT_EQ(recargar(o).estado.get(), "facturada");
  EXPECT_EQ(serie().ultimo_numero.get(), 1);

  EXPECT_EQ(refusal([&] { emitir(o); }), "La orden ya está facturada o anulada: no se puede volver a facturar.");
  OrdenReparacion vieja = o;  // a stale copy still abierta is caught after the lock
  vieja.estado = std::string(EstadoOR::abierta);
  EXPECT_EQ(refusal([&] { emitir(vieja); }), "La orden ya está facturada o anulada: no se puede volver a facturar.");
  EXPECT_EQ(Factura::todos().count(), 1);
}

TEST_P(Facturacion, IssueRefusalsWriteNothing) {
  OrdenReparacion vacia = orden({{"1", "1.00"}});
  for (auto& l : LineaDocumento::todos().filter({{"orden_reparacion", vacia.id.get()}}).all()) l.soft_delete();
  EXPECT_EQ(refusal([&] { emitir(vacia); }), "La orden no tiene líneas: no se puede emitir una factura vacía.");

  // A tax number of blanks counts as missing.
  const Cliente sin_nif = cliente("  ");
  OrdenReparacion o = orden({{"1", "10.00"}}, &sin_nif);
  EXPECT_EQ(refusal([&] { emitir(o, TipoFactura::F1); }),
            "Para una factura completa (F1) el cliente debe tener NIF. Sin NIF, emita una factura simplificada (F2).");
  OrdenReparacion anulada = orden({{"1", "10.00"}});
  anulada.estado = std::string(EstadoOR::anulada);
  anulada.save();
  EXPECT_EQ(refusal([&] { emitir(anulada); }), "La orden ya está facturada o anulada: no se puede volver a facturar.");
  origen(OrigenFacturacion::web);
  // F2 is used so that the customer's blank tax number cannot be a ground for refusal; what
  // remains is the origin, now web while the node is pc.
  EXPECT_NE(refusal([&] { emitir(o, TipoFactura::F2); }).find("Desde el PC del taller"), std::string::npos);

  EXPECT_EQ(Factura::todos().count(), 0);
  EXPECT_EQ(serie().ultimo_numero.get(), 0);
  EXPECT_EQ(recargar(o).estado.get(), "abierta");

  origen(OrigenFacturacion::pc);
  // The same order that was refused as F1 can still be issued, which shows that the refusals left
  // it untouched.
  const Factura f2 = emitir(o, TipoFactura::F2);  // F2 needs no tax number
  EXPECT_EQ(f2.numero_completo.get(), "FS-2026-00001");
}

TEST_P(Facturacion, CompanyIdentityIsFrozenInTheInvoice) {
  Cliente c = cliente("");
  c.razon_social_facturacion = "Transportes Ana S.L.";
  c.nif_facturacion = "B12345678";
  c.direccion_facturacion = "Polígono 3, Madrid";
  c.save();
  OrdenReparacion o = orden({{"1", "10.00"}}, &c);
  // The customer's own tax number is empty, so this F1 passes only because the company's data are
  // used for the check as well as for the copy.
  const Factura f = emitir(o, TipoFactura::F1, {.usar_datos_empresa = true});
  c.nif_facturacion = "B99999999";
  c.save();
  const Factura g = recargar(f);
  EXPECT_EQ(g.cliente_nombre.get(), "Transportes Ana S.L.");
  EXPECT_EQ(g.cliente_nif.get(), "B12345678");
  EXPECT_EQ(g.cliente_direccion.get(), "Polígono 3, Madrid");
}

TEST_P(Facturacion, TypedNumbersAdvanceTheCounterAndDuplicatesConsumeNothing) {
  Serie s = serie();
  // Starts the counter at 3 so that the internal number and the typed text can differ: the invoice
  // gets numero 4 while its printed number says 00007.
  s.ultimo_numero = 3;
  s.save();
  OrdenReparacion a = orden({{"1", "10.00"}});
  const Factura fa = emitir(a, TipoFactura::F1, {.numero_completo = "F-2026-00007"});
  EXPECT_EQ(fa.numero.get(), 4);
  EXPECT_EQ(fa.numero_completo.get(), "F-2026-00007");
  EXPECT_EQ(recargar(s).ultimo_numero.get(), 4);

  OrdenReparacion b = orden({{"1", "10.00"}});
  EXPECT_EQ(emitir(b).numero_completo.get(), "F-2026-00005");
  OrdenReparacion c = orden({{"1", "10.00"}});
  // An empty typed number is treated as none given, so the next one is generated.
  EXPECT_EQ(emitir(c, TipoFactura::F1, {.numero_completo = ""}).numero_completo.get(), "F-2026-00006");

  OrdenReparacion d = orden({{"1", "10.00"}});
  // The counter is at 6, so the generated number is 00007, which the typed one already took. The
  // refusal leaves the counter at 6, and a retry without a typed number would meet the same clash.
  EXPECT_EQ(refusal([&] { emitir(d); }), "Ya existe una factura con el número 'F-2026-00007' en este taller.");
  EXPECT_EQ(recargar(s).ultimo_numero.get(), 6);
  EXPECT_EQ(recargar(d).estado.get(), "abierta");
  EXPECT_EQ(Factura::todos().count(), 3);
  // One line for each of the three issued invoices; the refused issue left no copied line behind.
  EXPECT_EQ(LineaDocumento::todos().filter({{"factura__isnull", false}}).count(), 3);

  // An issue date in another year keeps the series' year in the number.
  const Factura otra =
      emitir_factura_desde_or(d, TipoFactura::F1, fecha(2027, 1, 2), serie(), {.numero_completo = "X-1"});
  EXPECT_EQ(otra.numero.get(), 7);
  EXPECT_EQ(proponer_numeracion(recargar(s)).second, "F-2026-00008");
}

TEST_P(Facturacion, RectificationIsAFullNegativeCopy) {
  // 2 × 10.00 gives 20.00 and 4.20 VAT; -1 × 3.33 gives -3.33 and -0.70. The invoice is 16.67 plus
  // 3.50, or 20.17, and its rectification must be the exact opposite. The negative line is there
  // to check that signs are flipped and not just forced below zero.
  OrdenReparacion o = orden({{"2", "10.00", "0", "21", 1}, {"-1", "3.33", "0", "21", 2}});
  Factura f = emitir(o);
  const Factura r =
      crear_rectificativa(f, " error en el NIF ", {.tipo_rectificativa = "I", .fecha_expedicion = fecha(2026, 6, 1)});
  EXPECT_EQ(r.numero_completo.get(), "FR-2026-00001");
  EXPECT_EQ(r.tipo.get(), "R1");
  EXPECT_EQ(r.tipo_rectificativa.get(), "I");
  // The reason is stored with its outer blanks, unlike that of a cancellation, which is trimmed.
  EXPECT_EQ(r.motivo_rectificacion.get(), " error en el NIF ");
  EXPECT_EQ(r.factura_rectificada.get(), f.id.get());
  EXPECT_EQ(r.base_rectificada.get(), f.base_imponible.get());
  EXPECT_EQ(r.cuota_rectificada.get(), f.cuota_iva.get());
  EXPECT_EQ(r.numero_rectificada.get(), "F-2026-00001");
  EXPECT_EQ(r.fecha_rectificada.get(), fecha(2026, 5, 10));
  EXPECT_EQ(r.cliente_nif.get(), f.cliente_nif.get());
  EXPECT_EQ(r.orden_reparacion.get(), o.id.get());
  EXPECT_FALSE(r.fecha_operacion.get().has_value());
  EXPECT_EQ(r.base_imponible.get(), -f.base_imponible.get());
  EXPECT_EQ(r.cuota_iva.get(), -f.cuota_iva.get());
  EXPECT_EQ(r.total.get(), -f.total.get());
  const auto copias = lineas_de(r);
  ASSERT_EQ(copias.size(), 2u);
  // The sign is turned on the quantity: 2 becomes -2 and -1 becomes 1.
  EXPECT_EQ(copias[0].cantidad.get(), D("-2"));
  EXPECT_EQ(copias[1].cantidad.get(), D("1"));
  EXPECT_EQ(lineas_de(f).size(), 2u);

  EXPECT_EQ(f.estado.get(), "anulada");
  EXPECT_EQ(recargar(f).estado.get(), "anulada");
  EXPECT_EQ(recargar(f).motivo_anulacion.get(), "Rectificada por FR-2026-00001");
  // Rectifying does not reopen the order, so it cannot be invoiced a second time.
  EXPECT_EQ(recargar(o).estado.get(), "facturada");

  // The rectified invoice is anulada now; a stale copy still emitida meets its rectificativa.
  EXPECT_EQ(refusal([&] { crear_rectificativa(f, "otra"); }), "Solo se puede rectificar una factura emitida.");
  EXPECT_EQ(refusal([&] { anular_factura(f, "otra"); }), "Solo se puede anular una factura emitida.");
  Factura vieja = recargar(f);
  vieja.estado = std::string(EstadoFactura::EMITIDA);
  EXPECT_EQ(refusal([&] { crear_rectificativa(vieja, "otra"); }), "La factura ya tiene una rectificativa.");
  EXPECT_EQ(refusal([&] { anular_factura(vieja, "otra"); }),
            "La factura ya tiene una rectificativa: anúlela desde ese flujo, no con anulación pura.");

  // A simplified invoice is rectified as R5; a rectifying one as R1.
  OrdenReparacion o2 = orden({{"1", "10.00"}});
  Factura f2 = emitir(o2, TipoFactura::F2);
  EXPECT_EQ(_tipo_rectificativa_para(f2), "R5");
  EXPECT_EQ(_tipo_rectificativa_para(r), "R1");
  EXPECT_EQ(crear_rectificativa(f2, "x", {.fecha_expedicion = fecha(2026, 6, 2)}).tipo.get(), "R5");
  // The R1 and the R5 share the FR series, so its counter stands at 2.
  EXPECT_EQ(Serie::todos().filter({{"codigo", "FR"}}).get().ultimo_numero.get(), 2);
}

TEST_P(Facturacion, RectificationRefusalsComeInOrder) {
  OrdenReparacion o = orden({{"1", "10.00"}});
  Factura f = emitir(o);
  struct Case {
    std::string motivo, tipo, expected;
  };
  // The first case has both a blank reason and a wrong type, and the reason must be reported
  // first. An empty type is refused too; it does not fall back to the default.
  const Case cases[] = {
      {"  ", "X", "El motivo de la rectificativa es obligatorio."},
      {"error", "X", "Tipo de rectificativa no válido: debe ser 'S' (por sustitución) o 'I' (por diferencias)."},
      {"error", "", "Tipo de rectificativa no válido: debe ser 'S' (por sustitución) o 'I' (por diferencias)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal([&] { crear_rectificativa(f, c.motivo, {.tipo_rectificativa = c.tipo}); }), c.expected);
  origen(OrigenFacturacion::web);
  EXPECT_NE(refusal([&] { crear_rectificativa(f, "error"); }).find("Desde el PC del taller"), std::string::npos);
  EXPECT_EQ(Factura::todos().count(), 1);
  EXPECT_EQ(recargar(f).estado.get(), "emitida");

  // Cancellation has no node gating.
  EXPECT_EQ(anular_factura(f, "duplicada").estado.get(), "anulada");
}

TEST_P(Facturacion, PureCancellation) {
  struct Case {
    std::string motivo, referencia, stored;
  };
  // The reason is trimmed before the reference is appended, and an empty reference adds no suffix.
  const Case cases[] = {{"  duplicada ", "ABC123", "duplicada — Ref. sede: ABC123"}, {"duplicada", "", "duplicada"}};
  for (const auto& c : cases) {
    OrdenReparacion o = orden({{"1", "10.00"}});
    Factura f = emitir(o);
    const std::int64_t version = f.version_fila.get();
    Factura& same = anular_factura(f, c.motivo, c.referencia);
    EXPECT_EQ(&same, &f);
    const Factura g = recargar(f);
    EXPECT_EQ(g.estado.get(), "anulada");
    EXPECT_EQ(g.motivo_anulacion.get(), c.stored);
    // Exactly one more version means the cancellation writes the invoice row once.
    EXPECT_EQ(g.version_fila.get(), version + 1);
    EXPECT_EQ(recargar(o).estado.get(), "facturada");
  }

  OrdenReparacion o = orden({{"1", "10.00"}});
  Factura f = emitir(o);
  EXPECT_EQ(refusal([&] { anular_factura(f, " "); }), "El motivo de la anulación es obligatorio.");
  // The issued total is 12.10. Changing it in memory makes the save inside the cancellation hit
  // the immutability rule, whose message is wrapped in the refusal.
  f.total = D("1.00");
  EXPECT_EQ(refusal([&] { anular_factura(f, "duplicada"); }),
            "No se puede anular la factura: Una factura emitida es inmutable: no se puede modificar 'total'. "
            "Corríjase con una rectificativa o anulación.");
  EXPECT_EQ(f.estado.get(), "emitida");  // the caller's object is left as it was
  EXPECT_EQ(recargar(f).estado.get(), "emitida");
}

// Two writers at once on separate connections: issues in one series get
// consecutive numbers; of two rectifications of one invoice only one succeeds.
TEST_P(Facturacion, ConcurrentIssuesAndRectifications) {
  if (GetParam() != TestEngine::postgresql) GTEST_SKIP() << "solo en PostgreSQL (bloqueos de fila)";
  constexpr int kHilos = 2;
  std::vector<OrdenReparacion> ordenes;
  // Each thread has its own order, so the series is the only thing the two issues compete for.
  for (int i = 0; i < kHilos; ++i) ordenes.push_back(orden({{"1", "10.00"}}));
  // The series is created before the threads start, so they contend for its counter and not for
  // its creation.
  const Serie s = serie();

  // Runs fn(0) and fn(1) at the same time and returns once both have ended. An exception that left
  // a thread would end the whole process, so fn must catch its own.
  auto en_paralelo = [&](const std::function<void(int)>& fn) {
    std::latch salida(kHilos);
    std::vector<std::thread> hilos;
    for (int i = 0; i < kHilos; ++i) {
      hilos.emplace_back([&, i] {
        usar_taller(taller_.id.get(), [&] {
          // Holds each thread until both have arrived, each already inside its workshop, so that
          // the two calls overlap as closely as possible.
          salida.arrive_and_wait();
          fn(i);
        });
        // Each thread closes the connection it used before it ends, so none is left open on the
        // database that TearDown drops.
        db::close_connection(db_->alias());
      });
    }
    for (auto& h : hilos) h.join();
  };

  // Each thread writes only its own slot, and the slots are read after the join, so no lock is
  // needed.
  std::vector<std::string> numeros(kHilos), errores(kHilos);
  en_paralelo([&](int i) {
    try {
      // Both threads pass the same Serie object, whose counter is still 0. They can get 1 and 2
      // only if the issue reads the counter afresh from the row.
      numeros[i] = emitir_factura_desde_or(ordenes[i], TipoFactura::F1, fecha(2026, 5, 10), s).numero_completo.get();
    } catch (const std::exception& e) {
      errores[i] = e.what();
    }
  });
  // Comparing with empty strings, not just counting failures, prints the message of an issue that
  // failed.
  EXPECT_EQ(errores, std::vector<std::string>(kHilos));
  std::sort(numeros.begin(), numeros.end());
  EXPECT_EQ(numeros, (std::vector<std::string>{"F-2026-00001", "F-2026-00002"}));
  EXPECT_EQ(recargar(s).ultimo_numero.get(), 2);

  const Factura f = Factura::todos().get({{"numero_completo", "F-2026-00001"}});
  std::vector<std::string> resultado(kHilos);
  en_paralelo([&](int i) {
    // A successful rectification changes the caller's object, so each thread works on its own
    // copy.
    Factura copia = f;
    try {
      resultado[i] = crear_rectificativa(copia, "error", {.fecha_expedicion = fecha(2026, 6, 1)}).numero_completo.get();
    } catch (const std::exception& e) {
      resultado[i] = e.what();
    }
  });
  // The loser is refused after the winner's lock, or, when it starts late,
  // by the check before it.
  std::sort(resultado.begin(), resultado.end());
  EXPECT_EQ(resultado[0], "FR-2026-00001");
  EXPECT_TRUE(resultado[1] == "Solo se puede rectificar una factura emitida." ||
              resultado[1] == "La factura ya tiene una rectificativa.")
      << resultado[1];
  EXPECT_EQ(Factura::todos().filter({{"factura_rectificada", f.id.get()}}).count(), 1);
  // Nothing created the FR series beforehand, so this also checks that the two rectifications did
  // not leave two of them.
  EXPECT_EQ(Serie::todos().filter({{"codigo", "FR"}}).count(), 1);
  EXPECT_EQ(recargar(f).motivo_anulacion.get(), "Rectificada por FR-2026-00001");
}

// The PostgreSQL instances are always registered and show as skipped when no connection string is
// configured.
INSTANTIATE_TEST_SUITE_P(Engines, Facturacion, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace facturaciontest
