// The purchase-order screens through the whole pipeline on each engine: the
// state table, the receipt into stock and its second submit (also two
// requests at once), the lines frozen once received while their marks still
// change, returns and their resolution, totals and counters, the list and
// its search, the new order, the roles and the workshop boundary.
#include "vel_ui/views/pedidos.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ui_test_support.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/text.h"
#include "vel_domain/services/numeracion.h"

namespace uitest {
namespace {

using core::Decimal;
using domain::Articulo;
using domain::LineaPedidoProveedor;
using domain::MovimientoStock;
using domain::PedidoProveedor;
using domain::Proveedor;

// Amounts are parsed from text, so an expected value such as "4.20" is compared as a decimal and
// does not pass through a binary float.
Decimal D(std::string_view s) { return Decimal::from_string(s); }

// The marks a test line starts with.
struct Marcas {
  bool recibida = false;
  // When set, linea() also stores the reason "garantia", so the row looks like a return marked
  // through the page.
  bool devolucion = false;
  bool resuelta = false;
};

// Fixture with two workshops: the tests act as users of uno_, while dos_ supplies records that
// must stay out of reach. The static helpers write rows directly through the models, so a test can
// start from any state. The tests then act through web() and read the outcome back with
// recargar(), stock() and movimientos(), because the local copies are not updated by a request.
class Pedidos : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp only leaves that function, so this one has to stop by itself
    // before it touches the database.
    if (IsSkipped()) return;
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
    mecanico_ = usuario(perfil(uno_, domain::Rol::mecanico, "600000002", "x"));
    acme_ = proveedor(uno_, "Recambios Acme");
    // The starting stocks of 5 and 0 are the base of the receipt tests: receiving 3 filters must
    // give 8, and receiving 2.5 pads must give 2.5. They are written straight to the article, so
    // no stock entry exists at the start of a test.
    filtro_ = articulo(uno_, "FA-1", "Filtro de aceite", "5", "4.20");
    pastillas_ = articulo(uno_, "PA-2", "Pastillas de freno", "0", "18.00");
    prov_ajeno_ = proveedor(dos_, "Ajeno");
    art_ajeno_ = articulo(dos_, "AJ-1", "Ajeno", "7", "1.00");
    // The order needs the other workshop's supplier, and the line below needs its article, so both
    // are created first.
    pedido_ajeno_ = pedido(dos_, prov_ajeno_);
    linea_ajena_ = linea(dos_, pedido_ajeno_, "Ajena", "1", "1.00", &art_ajeno_);
  }

  // Each call builds a new client with its own login, so two clients can act as two separate
  // sessions. Without an argument it is the administrator of uno_.
  core::middleware::WebTestClient web(const core::auth::User* quien = nullptr) {
    auto c = client(aplicacion());
    c.force_login(quien ? *quien : admin_);
    return c;
  }

  // The row is saved under the scope of the workshop it belongs to; the other helpers that write
  // rows follow the same pattern. An inactive supplier is needed to show that a new order refuses
  // it.
  static Proveedor proveedor(const domain::Taller& t, const std::string& nombre, bool activo = true) {
    domain::UsarTaller scope(t.id.get());
    Proveedor p;
    p.taller = t.id.get();
    p.nombre = nombre;
    p.activo = activo;
    p.save();
    return p;
  }

  static Articulo articulo(const domain::Taller& t, const std::string& ref, const std::string& desc,
                           std::string_view stock, std::string_view precio_compra) {
    domain::UsarTaller scope(t.id.get());
    Articulo a;
    a.taller = t.id.get();
    a.referencia = ref;
    a.descripcion = desc;
    a.stock_actual = D(stock);
    a.precio_compra = D(precio_compra);
    a.save();
    return a;
  }

  // The state is written as given, without passing through the transitions. An order created here
  // as "recibido" has therefore booked no stock, which the tests on received orders rely on.
  static PedidoProveedor pedido(const domain::Taller& t, const Proveedor& p, std::string_view estado = "borrador") {
    domain::UsarTaller scope(t.id.get());
    PedidoProveedor o;
    o.taller = t.id.get();
    o.proveedor = p.id.get();
    o.estado = std::string(estado);
    // Assigns the number and saves in one call. Numbers run per workshop: the first order of uno_
    // gets 1 although dos_ already has an order.
    domain::services::asignar_numero_y_guardar(o);
    return o;
  }

  // Adds a line at the end of the order. Without an article the line is free text, like a delivery
  // charge, and a receipt books nothing for it.
  static LineaPedidoProveedor linea(const domain::Taller& t, const PedidoProveedor& o, const std::string& desc,
                                    std::string_view cantidad, std::string_view precio, const Articulo* a = nullptr,
                                    Marcas m = {}) {
    domain::UsarTaller scope(t.id.get());
    const auto n = LineaPedidoProveedor::todos().filter({{"pedido", o.id.get()}}).count();
    LineaPedidoProveedor l;
    l.taller = t.id.get();
    l.pedido = o.id.get();
    if (a) l.articulo = a->id.get();
    l.descripcion = desc;
    l.cantidad = D(cantidad);
    l.precio_unitario = D(precio);
    l.orden = n + 1;
    l.recibida = m.recibida;
    l.es_devolucion = m.devolucion;
    // Only a return carries a reason; other lines keep the field's default.
    if (m.devolucion) l.motivo_devolucion = "garantia";
    l.devolucion_resuelta = m.resuelta;
    l.save();
    return l;
  }

  // Takes the row by value, so the caller's own object does not show the deletion. The scope is
  // fixed to uno_, so pass only rows of that workshop. The row stays in the table and recargar()
  // still finds it.
  template <class T>
  void borrar(T fila) {
    domain::UsarTaller scope(uno_.id.get());
    fila.soft_delete();
  }
  static PedidoProveedor recargar(const PedidoProveedor& o) { return PedidoProveedor::todos().get({{"pk", o.id.get()}}); }
  static LineaPedidoProveedor recargar(const LineaPedidoProveedor& l) {
    return LineaPedidoProveedor::todos().get({{"pk", l.id.get()}});
  }
  static Decimal stock(const Articulo& a) { return Articulo::todos().get({{"pk", a.id.get()}}).stock_actual.get(); }
  // Oldest first, and limited to one article, so the entries of two articles can be checked apart.
  static std::vector<MovimientoStock> movimientos(const Articulo& a) {
    return MovimientoStock::todos().filter({{"articulo", a.id.get()}}).order_by({"creado_en"}).all();
  }
  // Counts the entries of the whole table, both workshops included. A test that expects 0
  // therefore also proves that no other article was moved.
  static std::int64_t n_movimientos() { return MovimientoStock::todos().count(); }
  static std::vector<LineaPedidoProveedor> vivas(const PedidoProveedor& o) {
    return LineaPedidoProveedor::todos()
        .filter({{"pedido", o.id.get()}, {"borrado_en__isnull", true}})
        .order_by({"orden", "creado_en"})
        .all();
  }

  static std::string base(const PedidoProveedor& o) { return "/pedidos/" + o.id.get().str() + "/"; }
  // The action may contain a slash itself, as in "devolucion/resolver"; the closing slash is added
  // here.
  static std::string de_linea(const PedidoProveedor& o, const LineaPedidoProveedor& l, const std::string& accion) {
    return base(o) + "linea/" + l.id.get().str() + "/" + accion + "/";
  }
  // Posts a state action as a plain form submit, without the htmx flag, so the expected answer is
  // a redirect to the order and not a page section.
  http::Response accion(core::middleware::WebTestClient& c, const PedidoProveedor& o, const std::string& a) {
    return c.post(base(o) + "estado/", {{"accion", a}}, {.csrf = true});
  }

  domain::Taller uno_, dos_;
  core::auth::User admin_, mecanico_;
  Proveedor acme_, prov_ajeno_;
  Articulo filtro_, pastillas_, art_ajeno_;
  PedidoProveedor pedido_ajeno_;
  LineaPedidoProveedor linea_ajena_;
};

// ---------------------------------------------------------------- states and receipt

TEST_P(Pedidos, StateActionsFollowTheTransitionTable) {
  // The starting state, the posted action and the state the order must have afterwards. Where the
  // first and last are equal, the action must be ignored.
  struct Caso {
    std::string_view desde, accion, hasta;
  };
  // Besides the three allowed moves, the table holds each known action from a state that refuses
  // it. An empty action, an unknown one and "RECIBIR" in capitals must be ignored too, so names
  // are matched with their case.
  const Caso casos[] = {
      {"borrador", "enviar", "enviado"},   {"borrador", "recibir", "borrador"}, {"borrador", "reabrir", "borrador"},
      {"enviado", "recibir", "recibido"},  {"enviado", "reabrir", "borrador"},  {"enviado", "enviar", "enviado"},
      {"recibido", "reabrir", "recibido"}, {"recibido", "enviar", "recibido"}, {"recibido", "recibir", "recibido"},
      {"borrador", "", "borrador"},        {"enviado", "RECIBIR", "enviado"},   {"enviado", "anular", "enviado"},
  };
  auto c = web();
  for (const Caso& caso : casos) {
    SCOPED_TRACE(std::string(caso.desde) + " + " + std::string(caso.accion));
    // Every case gets its own order, so a move made by one case cannot become the starting state
    // of the next.
    const PedidoProveedor o = pedido(uno_, acme_, caso.desde);
    linea(uno_, o, "Filtro", "2", "4.00", &filtro_);
    // Earlier cases may already have booked stock, so each case compares the count before and
    // after its own request.
    const std::int64_t antes = n_movimientos();
    const http::Response r = accion(c, o, std::string(caso.accion));
    ASSERT_EQ(r.status, 302) << r.body;
    // A refused action answers just like an accepted one, with a redirect to the order; only the
    // stored state tells them apart.
    EXPECT_EQ(r.headers.value("Location"), base(o));
    EXPECT_EQ(recargar(o).estado.get(), caso.hasta);
    // Only the move into "recibido" books stock.
    const bool recibe = caso.hasta == "recibido" && caso.desde != "recibido";
    // "enviado" + "recibir" is the one case that expects 1. For "recibido" + "recibir" the final
    // state is also "recibido", but the order was already there, so the difference must be 0.
    EXPECT_EQ(n_movimientos() - antes, recibe ? 1 : 0);
  }
  // A GET of the action only leads to the order.
  const PedidoProveedor o = pedido(uno_, acme_, "borrador");
  // "enviar" would be valid for this draft, so an unchanged state shows that the method is what
  // stops it.
  const http::Response r = c.get(base(o) + "estado/?accion=enviar");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(recargar(o).estado.get(), "borrador");
}

// Mixes the lines that must be booked with those that must not. The return and the deleted line
// use the same article as a booked line, so counting either of them would show in the filter's
// stock.
TEST_P(Pedidos, TheReceiptBooksOneEntryPerPurchasedArticleLine) {
  const PedidoProveedor o = pedido(uno_, acme_);
  linea(uno_, o, "Portes", "1", "6.00");                                           // no article
  linea(uno_, o, "Filtro devuelto", "1", "4.00", &filtro_, {.devolucion = true});  // a return
  // This line was already ticked as received, yet it has to be booked: the stock follows the
  // receipt of the order and not the mark on the line.
  linea(uno_, o, "Filtro", "3", "4.25", &filtro_, {.recibida = true});
  linea(uno_, o, "Pastillas", "2.5", "17.90", &pastillas_);  // not ticked: booked too
  borrar(linea(uno_, o, "Borrada", "9", "1.00", &filtro_));
  auto c = web();
  // Sends the order, takes it back to draft, and sends it again before receiving it. The single
  // entry expected per article shows that the detour leaves nothing behind.
  for (const char* a : {"enviar", "reabrir", "enviar", "recibir"}) ASSERT_EQ(accion(c, o, a).status, 302) << a;
  EXPECT_EQ(recargar(o).estado.get(), "recibido");

  const std::string ref = "PED-" + std::to_string(o.numero.get());
  const std::vector<MovimientoStock> de_filtro = movimientos(filtro_), de_pastillas = movimientos(pastillas_);
  ASSERT_EQ(de_filtro.size(), 1u);
  ASSERT_EQ(de_pastillas.size(), 1u);
  // Holds a reference to the entry, so the two vectors above must stay alive for as long as the
  // loop runs.
  struct Esperado {
    const MovimientoStock& m;
    std::string_view cantidad, coste, resultante;
  };
  for (const Esperado& e : {Esperado{de_filtro[0], "3", "4.25", "8"}, Esperado{de_pastillas[0], "2.5", "17.90", "2.5"}}) {
    EXPECT_EQ(e.m.tipo.get(), "entrada");
    EXPECT_EQ(e.m.cantidad.get(), D(e.cantidad));
    // The cost comes from the order line, not from the article: 4.25 against the article's 4.20,
    // and 17.90 against its 18.00.
    EXPECT_EQ(e.m.coste_unitario.get(), D(e.coste));
    // The stock right after the entry: 5 + 3 = 8 for the filter, and 0 + 2.5 = 2.5 for the pads.
    EXPECT_EQ(e.m.stock_resultante.get(), D(e.resultante));
    EXPECT_EQ(e.m.motivo.get(), "Recepción de pedido");
    EXPECT_EQ(e.m.referencia.get(), ref);
  }
  EXPECT_EQ(stock(filtro_), D("8"));
  EXPECT_EQ(stock(pastillas_), D("2.5"));

  // A second receipt (a double click, a resent form) books nothing.
  EXPECT_EQ(accion(c, o, "recibir").status, 302);
  EXPECT_EQ(movimientos(filtro_).size(), 1u);
  EXPECT_EQ(stock(filtro_), D("8"));
}

// Both requests find the order as "enviado" when they are sent. Whichever gets the row second must
// look at the state again once it holds the lock, or the same 3 filters would be booked twice and
// the stock would reach 11.
TEST_P(Pedidos, TwoReceiptsAtOnceMoveTheStockOnce) {
  const PedidoProveedor o = pedido(uno_, acme_, "enviado");
  linea(uno_, o, "Filtro", "3", "4.00", &filtro_);
  auto c1 = web();
  auto c2 = web();
  ASSERT_EQ(c1.get(base(o)).status, 200);  // the CSRF cookies
  ASSERT_EQ(c2.get(base(o)).status, 200);
  // The database alias that writes of orders go to. The threads below need it to lock on the same
  // database as the requests and to close the connections they opened.
  const std::string alias = core::db::alias_for(PedidoProveedor::model_meta().label, core::db::Operation::write);
  // A third transaction holds the order's row until both requests are under
  // way, so they meet at the lock.
  std::promise<void> bloqueada;
  std::thread guardian([&] {
    domain::UsarTaller scope(uno_.id.get());
    {
      core::db::Atomic tx(alias);
      PedidoProveedor::objects().filter({{"pk", o.id.get()}}).select_for_update().get();
      // Signalled only after the locking read has returned, so the main thread cannot start the
      // requests before the row is held.
      bloqueada.set_value();
      // Keeps the lock long enough for both requests to arrive. It is released when the inner
      // block ends the transaction.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Comes after the inner block because the transaction must have ended before its connection is
    // closed.
    core::db::close_connection(alias);
  });
  bloqueada.get_future().wait();
  const auto recibir = [&](core::middleware::WebTestClient& c) {
    // The explicit async policy puts each request on its own thread. With the default policy the
    // call could be deferred until get(), and the two would run one after the other.
    return std::async(std::launch::async, [&] {
      const int status = accion(c, o, "recibir").status;
      // The connection is closed on the thread that made the request, before that thread ends.
      core::db::close_connection(alias);
      return status;
    });
  };
  auto a = recibir(c1);
  auto b = recibir(c2);
  // The request that loses the race gets the normal redirect as well, not an error.
  EXPECT_EQ(a.get(), 302);
  EXPECT_EQ(b.get(), 302);
  guardian.join();
  EXPECT_EQ(recargar(o).estado.get(), "recibido");
  // One entry and a stock of 5 + 3 = 8: the second request booked nothing.
  EXPECT_EQ(movimientos(filtro_).size(), 1u);
  EXPECT_EQ(stock(filtro_), D("8"));
}

// ---------------------------------------------------------------- lines

TEST_P(Pedidos, AddingLinesTakesTheArticlesDataAndRefusesNumbersNoLineHolds) {
  const PedidoProveedor o = pedido(uno_, acme_);
  auto c = web();
  const std::string url = base(o) + "linea/nueva/";
  const std::string fa = filtro_.id.get().str();
  // One posted form and the line it must produce. An empty description means that no line is
  // expected, with or without an error message.
  struct Caso {
    http::MultiDict form;
    std::string descripcion, cantidad, precio;  // of the new line; "" = no line
    std::string error;
  };
  // The cases run in order against the same order, and the first five each add a line. "3,999" is
  // read with a decimal comma and rounded to 4.00, and 250 letters are cut to 200. Text that is no
  // number, such as "abc", falls back to a default, while a value that reads as a number but does
  // not fit, such as 1e999 or an eleven-digit quantity, is refused with a message.
  const std::vector<Caso> casos = {
      // The article gives description and purchase price; 0 and -2 count as 1.
      {{{"articulo", fa}, {"cantidad", "0"}}, "Filtro de aceite", "1", "4.20", ""},
      {{{"articulo", fa}, {"descripcion", " Filtro bueno "}, {"cantidad", "-2"}, {"precio_unitario", "3,999"}},
       "Filtro bueno", "1", "4.00", ""},
      // Without article: posted text and numbers, lenient defaults.
      {{{"descripcion", "Portes"}, {"cantidad", "1,5"}, {"precio_unitario", "abc"}}, "Portes", "1.5", "0", ""},
      {{{"articulo", "no-es-un-uuid"}, {"descripcion", "Tornillos"}}, "Tornillos", "1", "0", ""},
      {{{"descripcion", std::string(250, 'x')}}, std::string(200, 'x'), "1", "0", ""},
      // No description and no article: nothing.
      {{{"descripcion", "   "}, {"precio_unitario", "5"}}, "", "", "", ""},
      // Numbers no line can hold: the message, nothing stored.
      {{{"descripcion", "A"}, {"cantidad", "NaN"}}, "", "", "", "La cantidad no es un número válido."},
      {{{"descripcion", "A"}, {"cantidad", "Infinity"}}, "", "", "", "La cantidad no es un número válido."},
      {{{"descripcion", "A"}, {"cantidad", "1e999"}}, "", "", "", "La cantidad no es un número válido."},
      {{{"descripcion", "A"}, {"cantidad", "12345678901"}}, "", "", "", "La cantidad no es un número válido."},
      {{{"descripcion", "A"}, {"precio_unitario", "-inf"}}, "", "", "", "El precio unitario no es un número válido."},
      {{{"descripcion", "A"}, {"precio_unitario", "123456789012,5"}}, "", "", "",
       "El precio unitario no es un número válido."},
  };
  std::size_t n = 0;
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const Caso& caso = casos[i];
    SCOPED_TRACE(i);
    // A refused number also answers 200, because the htmx request gets the lines section back with
    // the message in it.
    const http::Response r = c.post(url, caso.form, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_pedido_lineas.html");
    // The key must be null when there is nothing to report, so a message from an earlier case
    // cannot linger.
    EXPECT_EQ(contexto(r)["error_lineas"], caso.error.empty() ? json(nullptr) : json(caso.error));
    const std::vector<LineaPedidoProveedor> lineas = vivas(o);
    if (caso.descripcion.empty()) {
      // n is still the count from before this request, so this catches a line stored in spite of
      // the error.
      EXPECT_EQ(lineas.size(), n);
      continue;
    }
    // The expected count goes up here, as part of the check, so n also serves as the position
    // tested below.
    ASSERT_EQ(lineas.size(), ++n);
    const LineaPedidoProveedor& l = lineas.back();
    // Nothing is deleted in this test, so positions run 1, 2, 3 without gaps.
    EXPECT_EQ(l.orden.get(), static_cast<std::int64_t>(n));
    EXPECT_EQ(l.descripcion.get(), caso.descripcion);
    EXPECT_EQ(l.cantidad.get(), D(caso.cantidad));
    EXPECT_EQ(l.precio_unitario.get(), D(caso.precio));
    EXPECT_FALSE(l.recibida.get());
    EXPECT_FALSE(l.es_devolucion.get());
  }
  // Index 0 is the first case, which posted an article. Index 2 is "Portes", which posted none and
  // must stay unlinked.
  EXPECT_EQ(vivas(o)[0].articulo.get(), filtro_.id.get());
  EXPECT_FALSE(vivas(o)[2].articulo.has_value());
}

// Walks one line through the outcomes of an edit: opened, dropped, refused, partly taken and fully
// taken. The later expectations build on the values left by the earlier posts.
TEST_P(Pedidos, EditingALineKeepsWhatCannotBeRead) {
  const PedidoProveedor o = pedido(uno_, acme_);
  const LineaPedidoProveedor l = linea(uno_, o, "Filtro", "2", "4.00", &filtro_);
  auto c = web();
  const std::string url = de_linea(o, l, "editar");
  http::Response r = c.get(url, {.htmx = true});
  ASSERT_EQ(r.status, 200);
  // A GET opens the row for editing; the posts below show in the same key whether it stays open.
  EXPECT_EQ(contexto(r)["editando"]["id"], l.id.get().str());

  // Empty description: nothing saved, plain section.
  r = c.post(url, {{"descripcion", " "}, {"cantidad", "9"}}, {.csrf = true, .htmx = true});
  EXPECT_EQ(contexto(r)["editando"], nullptr);
  // The valid quantity of 9 is dropped together with the blank description, so an edit without
  // description is discarded as a whole.
  EXPECT_EQ(recargar(l).cantidad.get(), D("2"));
  // A number no line holds: the message, the row stays open, nothing saved.
  r = c.post(url, {{"descripcion", "Otro"}, {"cantidad", "1e999"}}, {.csrf = true, .htmx = true});
  EXPECT_EQ(contexto(r)["error_lineas"], "La cantidad no es un número válido.");
  EXPECT_EQ(contexto(r)["editando"]["id"], l.id.get().str());
  // The new description was valid, but it must not be stored next to a refused number.
  EXPECT_EQ(recargar(l).descripcion.get(), "Filtro");
  // Unreadable or non-positive numbers keep the line's values.
  r = c.post(url, {{"descripcion", " Filtro largo "}, {"cantidad", "0"}, {"precio_unitario", "xx"}},
             {.csrf = true, .htmx = true});
  EXPECT_EQ(contexto(r)["editando"], nullptr);
  // The description is trimmed and saved although both numbers were unusable.
  EXPECT_EQ(recargar(l).descripcion.get(), "Filtro largo");
  // A quantity of 0 keeps the old 2 here, whereas on a new line it counts as 1.
  EXPECT_EQ(recargar(l).cantidad.get(), D("2"));
  EXPECT_EQ(recargar(l).precio_unitario.get(), D("4.00"));
  r = c.post(url, {{"descripcion", "Filtro"}, {"cantidad", "4"}, {"precio_unitario", "3,5"}}, {.csrf = true, .htmx = true});
  EXPECT_EQ(recargar(l).cantidad.get(), D("4"));
  EXPECT_EQ(recargar(l).precio_unitario.get(), D("3.50"));
  // The answer already shows the new total: 4 × 3.50 = 14.00.
  EXPECT_EQ(contexto(r)["pedido"]["total"], "14.00");
}

TEST_P(Pedidos, AReceivedOrdersLinesAreFrozenButTheirMarksStillChange) {
  // Created directly as received, so no stock entry exists and the final count can be compared
  // with 0.
  const PedidoProveedor o = pedido(uno_, acme_, "recibido");
  const LineaPedidoProveedor l = linea(uno_, o, "Filtro", "2", "4.00", &filtro_);
  const LineaPedidoProveedor m = linea(uno_, o, "Pastillas", "1", "18.00", &pastillas_);
  auto c = web();
  // Checks for 200 on every post: a change that is refused because the order is frozen answers
  // with the section, not with an error status.
  const auto post = [&](const std::string& url, const http::MultiDict& form = {}) {
    const http::Response r = c.post(url, form, {.csrf = true, .htmx = true});
    EXPECT_EQ(r.status, 200) << url;
    return r;
  };
  EXPECT_FALSE(contexto(post(base(o) + "linea/nueva/", {{"descripcion", "Nueva"}}))["editable"]);
  EXPECT_EQ(contexto(c.get(de_linea(o, l, "editar"), {.htmx = true}))["editando"], nullptr);
  post(de_linea(o, l, "editar"), {{"descripcion", "Cambiada"}, {"cantidad", "7"}});
  post(de_linea(o, l, "borrar"));
  // Two live lines cover two refusals at once: "Nueva" was not added and the first line was not
  // deleted.
  ASSERT_EQ(vivas(o).size(), 2u);
  EXPECT_EQ(recargar(l).descripcion.get(), "Filtro");
  EXPECT_EQ(recargar(l).cantidad.get(), D("2"));

  post(de_linea(o, l, "recibir"));
  EXPECT_TRUE(recargar(l).recibida.get());
  // The second line is used here because the first has just been ticked, so each mark is checked
  // on its own row.
  post(de_linea(o, m, "devolucion"), {{"motivo", "equivocacion"}});
  EXPECT_TRUE(recargar(m).es_devolucion.get());
  EXPECT_EQ(recargar(m).motivo_devolucion.get(), "equivocacion");
  // None of it moves stock.
  EXPECT_EQ(n_movimientos(), 0);
}

// One line goes through a GET, a first delete and a repeated one, followed by other actions on the
// deleted row.
TEST_P(Pedidos, DeletingTouchesOnlyALiveLineAndNeverOnAGet) {
  const PedidoProveedor o = pedido(uno_, acme_);
  const LineaPedidoProveedor l = linea(uno_, o, "Filtro", "2", "4.00");
  auto c = web();
  // The GET answers with the page section, but the next check shows the line is still live.
  EXPECT_EQ(c.get(de_linea(o, l, "borrar"), {.htmx = true}).status, 200);
  EXPECT_FALSE(recargar(l).esta_borrado());
  EXPECT_EQ(c.post(de_linea(o, l, "borrar"), {}, {.csrf = true, .htmx = true}).status, 200);
  EXPECT_TRUE(recargar(l).esta_borrado());
  // The second submit finds no live line and answers the section as it stands.
  EXPECT_EQ(c.post(de_linea(o, l, "borrar"), {}, {.csrf = true, .htmx = true}).status, 200);
  // Ticking a deleted line also answers 200, and the check below shows that the row itself was not
  // changed.
  EXPECT_EQ(c.post(de_linea(o, l, "recibir"), {}, {.csrf = true, .htmx = true}).status, 200);
  EXPECT_FALSE(recargar(l).recibida.get());
  // Opening the editor is stricter than the posts above: there is no row to show, so a deleted
  // line gives 404.
  EXPECT_EQ(c.get(de_linea(o, l, "editar"), {.htmx = true}).status, 404);
  // The next line takes position 1 again.
  c.post(base(o) + "linea/nueva/", {{"descripcion", "Otra"}}, {.csrf = true, .htmx = true});
  // The view leaves deleted lines out when it chooses a position, unlike the linea() helper of
  // this fixture, which would give 2 here.
  EXPECT_EQ(vivas(o).at(0).orden.get(), 1);
}

// ---------------------------------------------------------------- marks and returns

TEST_P(Pedidos, TheReceivedMarkFlipsAndASecondSubmitOfTheSameClickChangesNothing) {
  const PedidoProveedor o = pedido(uno_, acme_, "enviado");
  const LineaPedidoProveedor l = linea(uno_, o, "Filtro", "2", "4.00", &filtro_);
  const LineaPedidoProveedor dev = linea(uno_, o, "Devuelta", "1", "4.00", &filtro_, {.devolucion = true});
  auto c = web();
  const std::string url = de_linea(o, l, "recibir");
  const auto post = [&](const http::MultiDict& form) { return c.post(url, form, {.csrf = true, .htmx = true}); };
  // Without a form the current mark is simply reversed, so two posts in a row end where they
  // began.
  post({});
  EXPECT_TRUE(recargar(l).recibida.get());
  post({});
  EXPECT_FALSE(recargar(l).recibida.get());
  // The page posts the mark it showed: the double click ticks once.
  post({{"recibida_actual", "0"}});
  // This post still says the mark is off, but the first one has already set it. The two no longer
  // agree, so nothing is flipped back.
  post({{"recibida_actual", "0"}});
  EXPECT_TRUE(recargar(l).recibida.get());
  // Now the posted mark matches the stored one, so the line is unticked.
  post({{"recibida_actual", "1"}});
  EXPECT_FALSE(recargar(l).recibida.get());
  // A return is not ticked off here.
  c.post(de_linea(o, dev, "recibir"), {}, {.csrf = true, .htmx = true});
  EXPECT_FALSE(recargar(dev).recibida.get());
  EXPECT_EQ(n_movimientos(), 0);
}

// Follows one line through marking, resolving and clearing. The steps depend on each other,
// because each starts from the marks the previous one stored.
TEST_P(Pedidos, ReturnsAreMarkedClearedAndResolvedOnce) {
  const PedidoProveedor o = pedido(uno_, acme_, "enviado");
  const LineaPedidoProveedor l = linea(uno_, o, "Filtro", "2", "4.00", &filtro_);
  auto c = web();
  // Returns the row as read back after the request, so the expectations test what was stored and
  // not what the page displayed.
  const auto post = [&](const std::string& accion, const http::MultiDict& form) {
    const http::Response r = c.post(de_linea(o, l, accion), form, {.csrf = true, .htmx = true});
    EXPECT_EQ(r.status, 200);
    return recargar(l);
  };
  // An invalid reason changes nothing.
  for (const char* motivo : {"", "rotura", "GARANTIA"}) EXPECT_FALSE(post("devolucion", {{"motivo", motivo}}).es_devolucion.get());
  LineaPedidoProveedor r = post("devolucion", {{"motivo", "garantia"}});
  EXPECT_TRUE(r.es_devolucion.get());
  EXPECT_EQ(r.motivo_devolucion.get(), "garantia");
  // The line was not ticked before, so marking a return also sets the received mark.
  EXPECT_TRUE(r.recibida.get());
  // A return counts as pending until it is resolved.
  EXPECT_TRUE(r.pendiente_devolucion());

  // Resolving: a bare submit flips; the page's submit, sent twice, resolves once.
  EXPECT_TRUE(post("devolucion/resolver", {}).devolucion_resuelta.get());
  // The second bare submit takes the resolution back, which leaves the line unresolved for the
  // next pair of posts.
  EXPECT_FALSE(post("devolucion/resolver", {}).devolucion_resuelta.get());
  EXPECT_TRUE(post("devolucion/resolver", {{"resuelta_actual", "0"}}).devolucion_resuelta.get());
  // The repeated post still says "0" while the stored mark is already set, so the return stays
  // resolved.
  EXPECT_TRUE(post("devolucion/resolver", {{"resuelta_actual", "0"}}).devolucion_resuelta.get());

  // Clearing a return removes the mark, the reason and the resolution, which was set just above.
  // The received mark stays, since the goods did arrive.
  r = post("devolucion", {{"accion", "quitar"}});
  EXPECT_FALSE(r.es_devolucion.get());
  EXPECT_EQ(r.motivo_devolucion.get(), "");
  EXPECT_FALSE(r.devolucion_resuelta.get());
  EXPECT_TRUE(r.recibida.get());
  // Only a return is resolved.
  EXPECT_FALSE(post("devolucion/resolver", {}).devolucion_resuelta.get());
}

// Each line differs in the marks that the total and the two counters look at, so one response can
// check all of them.
TEST_P(Pedidos, TotalsSubtractReturnsAndTheCountersFollowTheLines) {
  const PedidoProveedor o = pedido(uno_, acme_, "enviado");
  linea(uno_, o, "Filtros", "3", "12.50", &filtro_);
  // 0.125 × 0.10 = 0.0125, which is less than a cent and a quarter; it must count as 0.01 in the
  // total.
  linea(uno_, o, "Recibida", "0.125", "0.10", nullptr, {.recibida = true});
  linea(uno_, o, "Devuelta", "1", "5.00", nullptr, {.recibida = true, .devolucion = true});
  // A resolved return is still subtracted from the total, though it no longer counts as pending.
  linea(uno_, o, "Resuelta", "1", "1.00", nullptr, {.recibida = true, .devolucion = true, .resuelta = true});
  // Its 100.00 would stand out in the total if deleted lines were added up.
  borrar(linea(uno_, o, "Borrada", "1", "100.00"));
  auto c = web();
  const http::Response r = c.get(base(o));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/pedido_detail.html");
  const json ctx = contexto(r);
  EXPECT_EQ(ctx["pedido"]["total"], "31.51");  // 37.50 + 0.01 - 5.00 - 1.00
  EXPECT_EQ(ctx["lineas"].size(), 4u);
  // Only "Filtros" is still to come: "Recibida" is ticked, and returns do not count here.
  EXPECT_EQ(ctx["por_recibir"], 1);
  // "Devuelta" alone is pending, since "Resuelta" has been dealt with.
  EXPECT_EQ(ctx["devoluciones_pendientes"], 1);
  EXPECT_EQ(ctx["motivos"].size(), 3u);
  EXPECT_TRUE(ctx["editable"]);
  // The two articles of this workshop are offered for new lines; the article of the other workshop
  // must not appear.
  EXPECT_EQ(ctx["articulos"].size(), 2u);
  // From "enviado": receive or back to draft.
  std::vector<std::string> acciones;
  for (const json& a : ctx["acciones"]) acciones.push_back(a["accion"]);
  EXPECT_EQ(acciones, (std::vector<std::string>{"recibir", "reabrir"}));
  EXPECT_NE(r.body.find("Devoluciones pendientes: <strong>1</strong>"), std::string::npos);
}

// ---------------------------------------------------------------- list, search, new order

TEST_P(Pedidos, ListAndSearchShowNewestFirstWithTheReturnMarker) {
  const Proveedor doce = proveedor(uno_, "Talleres 12 Hermanos");
  std::vector<PedidoProveedor> ps;
  // Index i gets number i + 1, so the supplier with "12" in its name has order number 4.
  for (int i = 0; i < 12; ++i) ps.push_back(pedido(uno_, i == 3 ? doce : acme_));  // numbers 1..12
  {
    domain::UsarTaller scope(uno_.id.get());
    PedidoProveedor viejo = recargar(ps[11]);
    // The order with the highest number gets the oldest date, which separates sorting by date from
    // sorting by number.
    viejo.fecha = *core::Date::from_ymd(2020, 1, 1);
    viejo.save();
  }
  // The pending return is on order number 1, which stands at index 10 of the expected list.
  linea(uno_, ps[0], "Devuelta", "1", "5.00", nullptr, {.devolucion = true});
  auto c = web();
  const auto numeros = [](const json& pedidos) {
    std::vector<std::int64_t> out;
    for (const json& p : pedidos) out.push_back(p["numero"]);
    return out;
  };
  http::Response r = c.get("/pedidos/");
  ASSERT_EQ(r.status, 200) << r.body;
  json ctx = contexto(r);
  // The date decides first, so number 12 comes last; the others follow by number, highest first.
  EXPECT_EQ(numeros(ctx["pedidos"]), (std::vector<std::int64_t>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 12}));
  EXPECT_TRUE(ctx["pedidos"][10]["tiene_devoluciones_pendientes"]);
  EXPECT_FALSE(ctx["pedidos"][0]["tiene_devoluciones_pendientes"]);
  EXPECT_EQ(ctx["pedidos"][10]["proveedor"]["nombre"], "Recambios Acme");

  struct Caso {
    std::string q;
    std::vector<std::int64_t> numeros;
  };
  // The query is trimmed and matched without regard to case, and the results keep the order of the
  // list. Twenty nines do not fit a 64-bit number and must give an empty list, not an error. "1a"
  // is neither a number nor part of a supplier's name.
  const Caso casos[] = {
      {" 12 ", {4, 12}},  // the number and the supplier whose name holds it
      {"hermanos", {4}},
      {"ACME", {11, 10, 9, 8, 7, 6, 5, 3, 2, 1, 12}},
      {"7", {7}},
      {"99999999999999999999", {}},
      {"1a", {}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.q);
    // The query has to be encoded because one case begins and ends with a space.
    r = c.get("/pedidos/buscar/?q=" + core::text::percent_encode_component(caso.q), {.htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_pedidos_tabla.html");
    EXPECT_EQ(numeros(contexto(r)["pedidos"]), caso.numeros);
  }
}

TEST_P(Pedidos, ANewOrderIsNumberedAsADraftOfAnActiveSupplier) {
  // Inactive from the start; it serves for the refused form and for the check at the end.
  const Proveedor inactivo = proveedor(uno_, "Cerrado", false);
  auto c = web();
  http::Response r = c.get("/pedidos/nuevo/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contexto(r)["nuevo"]);
  EXPECT_TRUE(contexto(r)["hay_proveedores"]);

  struct Caso {
    http::MultiDict form;
    std::string campo_con_error;  // "" = created
  };
  // Two valid forms come first, then one problem at a time: no supplier, an inactive supplier and
  // a date that cannot be read.
  const std::vector<Caso> casos = {
      {{{"proveedor", acme_.id.get().str()}, {"fecha", "2026-03-04"}, {"notas", " Urgente "}}, ""},
      {{{"proveedor", acme_.id.get().str()}, {"fecha", "2026-03-05"}}, ""},
      {{{"fecha", "2026-03-04"}}, "proveedor"},
      {{{"proveedor", inactivo.id.get().str()}, {"fecha", "2026-03-04"}}, "proveedor"},
      {{{"proveedor", acme_.id.get().str()}, {"fecha", "31/02/2026x"}}, "fecha"},
  };
  // Also the number expected for the next order. Numbering starts at 1 here although the other
  // workshop already has an order.
  std::int64_t creados = 0;
  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(i);
    r = c.post("/pedidos/nuevo/", casos[i].form, {.csrf = true});
    if (casos[i].campo_con_error.empty()) {
      ASSERT_EQ(r.status, 302) << r.body;
      ++creados;
      const PedidoProveedor p =
          PedidoProveedor::todos().get({{"taller", uno_.id.get()}, {"numero", creados}});
      EXPECT_EQ(r.headers.value("Location"), base(p));
      EXPECT_EQ(p.estado.get(), "borrador");
      EXPECT_EQ(p.proveedor.get(), acme_.id.get());
    } else {
      // A form with errors is shown again with status 200, and the error must be attached to the
      // field at fault.
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_FALSE(contexto(r)["form"]["errors"][casos[i].campo_con_error].empty());
    }
  }
  EXPECT_EQ(PedidoProveedor::todos().get({{"taller", uno_.id.get()}, {"numero", 1}}).notas.get(), "Urgente");
  // Exactly the two valid forms created an order; the refused ones left nothing behind.
  EXPECT_EQ(PedidoProveedor::todos().filter({{"taller", uno_.id.get()}}).count(), 2);

  // Without an active supplier the page invites to create one.
  borrar(acme_);
  // What remains is an inactive supplier here and an active one in the other workshop, and neither
  // may count.
  EXPECT_FALSE(contexto(c.get("/pedidos/nuevo/"))["hay_proveedores"]);
}

// ---------------------------------------------------------------- roles and workshops

TEST_P(Pedidos, AMechanicReadsButChangesNothing) {
  const PedidoProveedor o = pedido(uno_, acme_, "enviado");
  const LineaPedidoProveedor l = linea(uno_, o, "Filtro", "2", "4.00", &filtro_);
  auto c = web(&mecanico_);
  ASSERT_EQ(c.get("/pedidos/").status, 200);
  EXPECT_FALSE(contexto(c.get("/pedidos/"))["puede_crear"]);
  EXPECT_EQ(c.get("/pedidos/buscar/?q=acme", {.htmx = true}).status, 200);
  const http::Response r = c.get(base(o));
  ASSERT_EQ(r.status, 200);
  // An administrator could receive or reopen an order in this state, so the empty list comes from
  // the role.
  EXPECT_TRUE(contexto(r)["acciones"].empty());
  EXPECT_FALSE(contexto(r)["editable"]);
  // The addresses that change something. Each must refuse the role by itself, because hiding the
  // buttons does not stop a direct post.
  const std::string rutas[] = {"/pedidos/nuevo/",           base(o) + "estado/",          base(o) + "linea/nueva/",
                               de_linea(o, l, "editar"),    de_linea(o, l, "borrar"),     de_linea(o, l, "recibir"),
                               de_linea(o, l, "devolucion"), de_linea(o, l, "devolucion/resolver")};
  for (const std::string& url : rutas) {
    SCOPED_TRACE(url);
    // One form carries the fields that the different routes read, and "recibir" is a valid move
    // for this order. The 403 therefore comes from the role and not from incomplete input.
    EXPECT_EQ(c.post(url, {{"accion", "recibir"}, {"descripcion", "x"}, {"motivo", "garantia"}}, {.csrf = true}).status,
              403);
  }
  // The lines section on its own is refused even for reading, although the mechanic may open the
  // whole order.
  EXPECT_EQ(c.get(base(o) + "lineas/", {.htmx = true}).status, 403);
  EXPECT_EQ(recargar(o).estado.get(), "enviado");
  EXPECT_FALSE(recargar(l).recibida.get());
  EXPECT_FALSE(recargar(l).es_devolucion.get());
  EXPECT_EQ(n_movimientos(), 0);
}

// Tries the other workshop's ids in the address, then in the posted form, and last checks that
// neither workshop's records changed.
TEST_P(Pedidos, AnotherWorkshopsOrdersLinesSuppliersAndArticlesAreNotFound) {
  const PedidoProveedor propio = pedido(uno_, acme_);
  const LineaPedidoProveedor propia = linea(uno_, propio, "Propia", "1", "1.00");
  auto c = web();
  ASSERT_EQ(c.get("/pedidos/").status, 200);  // the CSRF cookie
  // Despite its name this is the address of the other workshop's order, to which the action paths
  // are appended.
  const std::string pk = base(pedido_ajeno_);
  const std::string lid = linea_ajena_.id.get().str();
  const std::string rutas[] = {
      pk,
      pk + "lineas/",
      pk + "estado/",
      pk + "linea/nueva/",
      pk + "linea/" + lid + "/editar/",
      pk + "linea/" + lid + "/borrar/",
      pk + "linea/" + lid + "/recibir/",
      pk + "linea/" + lid + "/devolucion/",
      pk + "linea/" + lid + "/devolucion/resolver/",
      // Our order with their line.
      base(propio) + "linea/" + lid + "/editar/",
      base(propio) + "linea/" + lid + "/recibir/",
      base(propio) + "linea/" + lid + "/devolucion/",
  };
  // "enviar" would move their draft forward, and the reason would mark their line as a return, so
  // a request that got through would leave a trace.
  const http::MultiDict form{{"accion", "enviar"}, {"descripcion", "x"}, {"motivo", "garantia"}};
  for (const std::string& url : rutas) {
    SCOPED_TRACE(url);
    EXPECT_EQ(c.get(url, {.htmx = true}).status, 404);
    // The two read-only addresses take no POST.
    const int esperado = url == pk || url == pk + "lineas/" ? 405 : 404;
    // For those two the method is refused before the order is looked up, hence 405 and not 404.
    EXPECT_EQ(c.post(url, form, {.csrf = true, .htmx = true}).status, esperado);
  }
  // Their supplier posted for a new order, their article for a new line.
  EXPECT_EQ(c.post("/pedidos/nuevo/", {{"proveedor", prov_ajeno_.id.get().str()}, {"fecha", "2026-03-04"}}, {.csrf = true})
                .status,
            404);
  // The posted description would be enough for a line without article, but a real id from another
  // workshop gives 404. An id that cannot be read is ignored instead, as the test on adding lines
  // shows.
  EXPECT_EQ(c.post(base(propio) + "linea/nueva/", {{"articulo", art_ajeno_.id.get().str()}, {"descripcion", "x"}},
                   {.csrf = true, .htmx = true})
                .status,
            404);
  EXPECT_EQ(recargar(pedido_ajeno_).estado.get(), "borrador");
  EXPECT_EQ(recargar(linea_ajena_).descripcion.get(), "Ajena");
  EXPECT_FALSE(recargar(linea_ajena_).es_devolucion.get());
  EXPECT_EQ(vivas(propio).size(), 1u);
  EXPECT_EQ(recargar(propia).descripcion.get(), "Propia");
  // Only the order created at the top, so the post with their supplier created none.
  EXPECT_EQ(PedidoProveedor::todos().filter({{"taller", uno_.id.get()}}).count(), 1);
  // A well-formed id that belongs to no order gives the same 404 as another workshop's order.
  EXPECT_EQ(c.get("/pedidos/00000000-0000-0000-0000-000000000000/").status, 404);
}

// Creates the runs of the parameterised tests; a TEST_P without an instantiation has nothing to
// run.
VEL_WEB_INSTANTIATE(Pedidos);

}  // namespace
}  // namespace uitest
