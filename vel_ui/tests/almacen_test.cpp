// The store screens through the whole pipeline on each engine: the supplier
// list and card, the product list with its low-stock filter and paging, the
// article suggestions of the line rows, the article and supplier forms, the
// purchase-price block and the manual stock movement with its refusals, the
// workshop boundary (routed and posted ids) and the role guard.
#include "vel_ui/views/almacen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui_test_support.h"
#include "vel_core/datetime.h"
#include "vel_core/db/transaction.h"
#include "vel_core/text.h"
#include "vel_domain/models/movimiento_stock.h"
#include "vel_domain/models/precio_compra.h"

namespace uitest {
namespace {

using core::Decimal;
using domain::Articulo;
using domain::MovimientoStock;
using domain::PrecioCompraProveedor;
using domain::Proveedor;
using domain::Rol;

// Amounts are taken as text, so a value such as 4.999 never passes through a double and its binary
// rounding.
Decimal dec(std::string_view texto) { return Decimal::from_string(texto); }

// Fixture shared by the tests below. Its helpers write model rows directly, without going through
// the forms, and the tests then ask the screens over a logged-in client and read the rows back.
// Rows under uno_ are what the user should see, and rows under dos_ are there to prove that they
// stay out.
class Almacen : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so without this check the
    // code below would go on to create rows for a test that is not meant to run.
    if (IsSkipped()) return;
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, Rol::admin, "600000001", "x"));
  }

  // Builds a new client on each call and logs the user in directly, with no login form involved. A
  // test that makes several requests keeps one client in a variable.
  core::middleware::WebTestClient web(const core::auth::User& quien) {
    auto c = client(aplicacion());
    c.force_login(quien);
    return c;
  }
  core::middleware::WebTestClient web() { return web(admin_); }

  // The workshop scope opened here ends when the helper returns, so a caller that saves the
  // returned object again opens its own. The object comes back after save(), which is what lets
  // the tests use its id in paths and filters.
  static Proveedor proveedor(const domain::Taller& t, const std::string& nombre, bool activo = true) {
    domain::UsarTaller scope(t.id.get());
    Proveedor p;
    p.taller = t.id.get();
    p.nombre = nombre;
    p.activo = activo;
    p.save();
    return p;
  }

  // Filled with designated initializers, which C++ accepts only in declaration order: .stock has
  // to come before .minimo, and .proveedor last. A new field with a default can be added without
  // touching the existing calls, as long as that order is kept.
  struct DatosArticulo {
    std::string referencia;
    std::string descripcion;
    std::string stock = "0";
    std::string minimo = "0";
    bool activo = true;
    std::string pvp = "0";
    // Left empty, the article is saved with no usual supplier, a case the supplier card and the
    // supplier reference tests depend on.
    std::optional<core::Uuid> proveedor{};
  };
  static Articulo articulo(const domain::Taller& t, const DatosArticulo& d) {
    domain::UsarTaller scope(t.id.get());
    Articulo a;
    a.taller = t.id.get();
    a.referencia = d.referencia;
    a.descripcion = d.descripcion;
    a.stock_actual = dec(d.stock);
    a.stock_minimo = dec(d.minimo);
    a.activo = d.activo;
    a.pvp = dec(d.pvp);
    if (d.proveedor) a.proveedor_habitual = *d.proveedor;
    a.save();
    return a;
  }
  // The amount is fixed at 10 because the tests tell these rows apart by date and supplier
  // reference. The date must be ISO text, as value() is taken with no check. The workshop comes
  // from the article, not from the supplier.
  static PrecioCompraProveedor precio(const Articulo& a, const Proveedor& p, const std::string& fecha,
                                      const std::string& ref) {
    domain::UsarTaller scope(a.taller.id());
    PrecioCompraProveedor x;
    x.taller = a.taller.id();
    x.articulo = a.id.get();
    x.proveedor = p.id.get();
    x.precio = dec("10");
    x.fecha = core::Date::parse_iso(fecha).value();
    x.referencia_proveedor = ref;
    x.save();
    return x;
  }

  static Articulo leer(const Articulo& a) { return Articulo::todos().get({{"pk", a.id.get()}}); }
  // Paired with the stock checks: a refused movement must leave no row behind as well as an
  // unchanged figure.
  static std::int64_t movimientos_de(const Articulo& a) {
    return MovimientoStock::todos().filter({{"articulo", a.id.get()}}).count();
  }
  // The identifier is followed by a slash, so the rest is given without a leading one and with its
  // own trailing one: "editar/" gives /productos/<id>/editar/.
  static std::string ruta(const Articulo& a, std::string_view resto = "") {
    return "/productos/" + a.id.get().str() + "/" + std::string(resto);
  }
  static std::string ruta(const Proveedor& p, std::string_view resto = "") {
    return "/proveedores/" + p.id.get().str() + "/" + std::string(resto);
  }
  // Keeps the order of the rows, so comparing the result with a list checks the sorting as well as
  // the content.
  static std::vector<std::string> referencias(const json& filas) {
    std::vector<std::string> out;
    for (const json& f : filas) out.push_back(f["referencia"]);
    return out;
  }

  // uno_ is the workshop the users of these tests belong to; dos_ owns the rows they must not
  // reach.
  domain::Taller uno_, dos_;
  core::auth::User admin_;
};

// ------------------------------------------------------------------- suppliers

TEST_P(Almacen, SupplierListShowsTheFirstFiftyByNameAndSearches) {
  // Stored from 60 down to 1, so insertion order cannot pass for name order, and padded to two
  // digits so that text order equals number order. Odd numbers are inactive; "Proveedor 01"
  // heading the list therefore also shows that inactive suppliers are listed.
  for (int i = 60; i >= 1; --i) {
    char nombre[32];
    std::snprintf(nombre, sizeof nombre, "Proveedor %02d", i);
    proveedor(uno_, nombre, i % 2 == 0);
  }
  // Sorts ahead of "Proveedor 01". If it leaked in, it would take the first row and push
  // "Proveedor 50" off the page, so both name checks below would fail.
  proveedor(dos_, "Proveedor 00 ajeno");
  auto c = web();
  const json lista = contexto(c.get("/proveedores/"));
  ASSERT_EQ(lista["proveedores"].size(), 50u);
  EXPECT_EQ(lista["proveedores"][0]["nombre"], "Proveedor 01");
  EXPECT_EQ(lista["proveedores"][49]["nombre"], "Proveedor 50");

  {
    // Needed for the second save: the scope inside proveedor() has already ended by then.
    domain::UsarTaller scope(uno_.id.get());
    Proveedor p = proveedor(uno_, "Frenos Sur");
    p.nif = "B11111111";
    p.telefono = "955 123 456";
    p.persona_contacto = "Lola Díaz";
    p.save();
  }
  // One term for each searched field: name, tax number, phone and contact person. The letters are
  // in a different case from the stored text, and the space in the phone number is why the term is
  // percent-encoded.
  for (const std::string q : {"frenos", "b1111", "955 123", "LOLA"}) {
    const http::Response r = c.get("/proveedores/buscar/?q=" + core::text::percent_encode(q, ""));
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_proveedores_tabla.html");
    const json ctx = contexto(r);
    ASSERT_EQ(ctx["proveedores"].size(), 1u) << q;
    EXPECT_EQ(ctx["proveedores"][0]["nombre"], "Frenos Sur") << q;
  }
}

TEST_P(Almacen, SupplierFormCreatesInTheWorkshopAndRefusesOverlongTexts) {
  auto c = web();
  // The posted workshop is dos_, but the row has to land in uno_, the workshop of the logged-in
  // user. A posted workshop id must not decide who owns the record.
  http::Response r = c.post("/proveedores/nuevo/",
                            {{"nombre", "Recambios Norte"}, {"activo", "on"}, {"taller", dos_.id.get().str()}},
                            {.csrf = true});
  ASSERT_EQ(r.status, 302);
  const std::vector<Proveedor> creados = Proveedor::todos().filter({{"nombre", "Recambios Norte"}}).all();
  ASSERT_EQ(creados.size(), 1u);
  EXPECT_EQ(creados[0].taller.id(), uno_.id.get());
  EXPECT_EQ(r.headers.get("Location").value_or(""), ruta(creados[0]));

  // A name beyond its 160 characters is a form error, never a server error.
  r = c.post(ruta(creados[0], "editar/"), {{"nombre", std::string(161, 'x')}}, {.csrf = true});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contexto(r)["form"]["has_errors"].get<bool>());
  // The refused edit must leave the stored name as it was.
  EXPECT_EQ(Proveedor::todos().get({{"pk", creados[0].id.get()}}).nombre.get(), "Recambios Norte");
}

TEST_P(Almacen, SupplierCardListsItsArticlesByDescription) {
  const Proveedor p = proveedor(uno_, "Frenos Sur");
  // Stored with Zapatas first, so insertion order would give B, A. C has no usual supplier and
  // must not appear on the card.
  articulo(uno_, {.referencia = "B", .descripcion = "Zapatas", .proveedor = p.id.get()});
  articulo(uno_, {.referencia = "A", .descripcion = "Discos", .proveedor = p.id.get()});
  articulo(uno_, {.referencia = "C", .descripcion = "Aceite"});
  const json ctx = contexto(web().get(ruta(p)));
  EXPECT_EQ(referencias(ctx["articulos"]), (std::vector<std::string>{"A", "B"}));
}

// ------------------------------------------------------------------- products

// The page of the default list is read from the list's live-row index in
// description order, and the low-stock figure from the minimum's index:
// neither sorts nor reads the workshop's article rows.
TEST_P(Almacen, ProductListAndLowStockFigureReadTheirIndexes) {
  // The queries are built here outside a request, so the test opens the workshop scope itself.
  domain::UsarTaller scope(uno_.id.get());
  const bool pg = GetParam() == mwtest::TestEngine::postgresql;
  // Runs the query's own SQL and parameters through the engine's EXPLAIN and returns the plan as
  // text, one step per line, for the checks to search.
  const auto plan_de = [&](const core::orm::QuerySet& consulta) {
    auto [sql, params] = consulta.select_sql(conn().dialect());
    // Without statistics PostgreSQL would rather scan a table this small.
    if (pg) conn().execute("SET enable_seqscan = off");
    std::string plan;
    // The readable step is the last column on both engines: PostgreSQL returns a single column,
    // while SQLite puts numeric ones before the detail.
    for (auto row : conn().query("EXPLAIN " + std::string(pg ? "" : "QUERY PLAN ") + sql, params))
      plan += row[row.size() - 1].as_text() + "\n";
    // The setting belongs to the connection, so it is put back before any later query runs on it.
    if (pg) conn().execute("RESET enable_seqscan");
    return plan;
  };
  const std::string lista = plan_de(ui::_filtrar_productos("").untyped().slice(0, 50));
  // Two separate conditions: the plan names the listing index, and it has no sorting step, which
  // PostgreSQL calls Sort and SQLite reports as a temporary B-tree. An index used just for
  // filtering would pass the first and fail the second.
  EXPECT_NE(lista.find("idx_articulo_listado"), std::string::npos) << lista;
  EXPECT_EQ(lista.find(pg ? "Sort" : "TEMP B-TREE"), std::string::npos) << lista;
  // PostgreSQL chooses among the indexes that lead with the workshop by
  // statistics, which an empty table does not have; SQLite's choice is fixed
  // by the range on the minimum.
  if (pg) return;
  const std::string bajos = plan_de(Articulo::objects().filter({{"stock_minimo__gt", Decimal()}}).untyped());
  EXPECT_NE(bajos.find("idx_articulo_stock_minimo"), std::string::npos) << bajos;
}

TEST_P(Almacen, LowStockMarkNeedsAMinimumAboveTheStock) {
  struct Caso {
    const char* stock;
    const char* minimo;
    bool bajo;
  };
  // The mark needs a minimum above zero and a stock strictly below it. So -3 against 0 is not low
  // although it is smaller, 5 against 5 is not low because they are equal, and 4.999 against 5 is
  // low by a thousandth.
  const Caso casos[] = {{"0", "0", false}, {"-3", "0", false}, {"4.999", "5", true}, {"5", "5", false},
                        {"-1", "5", true}};
  for (const Caso& caso : casos) {
    // Never saved: the rule is worked out from the two figures in memory.
    Articulo a;
    a.stock_actual = dec(caso.stock);
    a.stock_minimo = dec(caso.minimo);
    EXPECT_EQ(ui::_es_bajo_stock(a), caso.bajo) << caso.stock << " / " << caso.minimo;
  }
  // The same boundary case seen through the page, where the stock is shown with a decimal comma.
  articulo(uno_, {.referencia = "R1", .descripcion = "Filtro", .stock = "4.999", .minimo = "5"});
  const json filas = contexto(web().get("/productos/"))["productos"]["filas"];
  ASSERT_EQ(filas.size(), 1u);
  EXPECT_TRUE(filas[0]["bajo_stock"].get<bool>());
  EXPECT_EQ(filas[0]["stock_actual"], "4,999");
}

TEST_P(Almacen, LowStockFilterWithSearchPagesFiftyAndCountsTheWholeWorkshop) {
  {
    domain::UsarTaller scope(uno_.id.get());
    // Puts the sixty inserts in one transaction instead of one each; the block closes it before
    // the client makes its first request.
    core::db::Atomic tx(alias());
    for (int i = 0; i < 60; ++i) {
      char ref[16];
      std::snprintf(ref, sizeof ref, "F%02d", i);
      articulo(uno_, {.referencia = ref, .descripcion = std::string("Filtro ") + ref, .stock = "1", .minimo = "2"});
    }
  }
  // Each of these three rows misses one condition. F-OK matches the search but has 9 against a
  // minimum of 2; P1 is low but does not contain "filtro"; X1 is low and matches but belongs to
  // dos_. The filtered search therefore totals 60, and the workshop's low-stock figure is 61, the
  // sixty plus P1.
  articulo(uno_, {.referencia = "F-OK", .descripcion = "Filtro con stock", .stock = "9", .minimo = "2"});
  articulo(uno_, {.referencia = "P1", .descripcion = "Pastillas", .stock = "0", .minimo = "4"});
  articulo(dos_, {.referencia = "X1", .descripcion = "Filtro ajeno", .stock = "0", .minimo = "4"});
  auto c = web();

  json ctx = contexto(c.get("/productos/?q=filtro&bajo_stock=1"));
  EXPECT_EQ(ctx["productos"]["total"], 60);
  EXPECT_EQ(ctx["productos"]["filas"].size(), 50u);
  EXPECT_EQ(ctx["n_bajo_stock"], 61);
  // Ends in "&", so another parameter such as pagina can follow directly.
  EXPECT_EQ(ctx["qs_extra"], "q=filtro&bajo_stock=1&");
  EXPECT_TRUE(ctx["solo_bajo_stock"].get<bool>());
  EXPECT_EQ(ctx["productos"]["filas"][0]["referencia"], "F00");
  // 60 matches less the 50 of the first page leave ten, F50 to F59. The search route must apply
  // the same filter and paging as the full page.
  ctx = contexto(c.get("/productos/buscar/?q=filtro&bajo_stock=1&pagina=2"));
  ASSERT_EQ(ctx["productos"]["filas"].size(), 10u);
  EXPECT_EQ(ctx["productos"]["filas"][0]["referencia"], "F50");
  EXPECT_EQ(ctx["productos"]["filas"][9]["referencia"], "F59");
  for (const json& f : ctx["productos"]["filas"]) EXPECT_TRUE(f["bajo_stock"].get<bool>()) << f["referencia"];

  // Without the filter the search keeps every match; the count does not move.
  ctx = contexto(c.get("/productos/?q=FILTRO"));
  // Equal to the low-stock figure by coincidence: this 61 is the sixty plus F-OK, the next one is
  // the sixty plus P1.
  EXPECT_EQ(ctx["productos"]["total"], 61);
  EXPECT_EQ(ctx["n_bajo_stock"], 61);
}

TEST_P(Almacen, ProductListLinksToImportAndOrdersWhetherMountedOrNot) {
  const json ctx = contexto(web().get("/productos/"));
  // Compared as plain paths and not followed, so the test does not depend on what those two
  // screens answer.
  EXPECT_EQ(ctx["importar_url"], "/productos/importar/");
  EXPECT_EQ(ctx["pedidos_url"], "/pedidos/");
}

// ------------------------------------------------------------------- suggestions

TEST_P(Almacen, SuggestionsNeedTwoLettersSkipInactiveAndStopAtTen) {
  {
    domain::UsarTaller scope(uno_.id.get());
    core::db::Atomic tx(alias());
    // Eleven active matches, one more than the ten that may be returned.
    for (int i = 0; i < 11; ++i) {
      char ref[16];
      std::snprintf(ref, sizeof ref, "AC-%02d", i);
      articulo(uno_, {.referencia = ref, .descripcion = std::string("Aceite ") + ref, .pvp = "12.5"});
    }
  }
  articulo(uno_, {.referencia = "AC-INACT", .descripcion = "Aceite antiguo", .activo = false});
  articulo(dos_, {.referencia = "AC-DOS", .descripcion = "Aceite ajeno"});
  auto c = web();

  // The last term decodes to an "a" between spaces: three characters, but one letter once trimmed,
  // so it must count as too short. Short terms get a normal 200 with an empty list, not an error.
  for (const std::string q : {"", "a", "%20a%20"}) {
    const http::Response r = c.get("/articulos/buscar/?q=" + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), (json{{"articulos", json::array()}})) << q;
  }
  const json datos = json::parse(c.get("/articulos/buscar/?q=aceite").body);
  ASSERT_EQ(datos["articulos"].size(), 10u);
  // Compares the whole object, so an added or renamed key fails too. The price is written with a
  // point and two decimals, 12.5 becoming "12.50", unlike the comma of the product page. The tax
  // rate and the type are never set by the helper, so they come from the article's defaults.
  EXPECT_EQ(datos["articulos"][0], (json{{"referencia", "AC-00"},
                                         {"descripcion", "Aceite AC-00"},
                                         {"precio", "12.50"},
                                         {"tipo_iva", "21.00"},
                                         {"tipo", "recambio"}}));
  for (const json& a : datos["articulos"]) EXPECT_NE(a["referencia"], "AC-INACT");
  // By reference too, and never another workshop's.
  EXPECT_EQ(json::parse(c.get("/articulos/buscar/?q=ac-in").body)["articulos"].size(), 0u);
  // The eleventh article stored can still be found with a narrower term. The next search uses a
  // word that appears only in the article of dos_.
  EXPECT_EQ(json::parse(c.get("/articulos/buscar/?q=ac-10").body)["articulos"].size(), 1u);
  EXPECT_EQ(json::parse(c.get("/articulos/buscar/?q=ajeno").body)["articulos"].size(), 0u);
}

// ------------------------------------------------------------------- article form

TEST_P(Almacen, ArticleFormRefusesAnotherWorkshopsSupplierAndADuplicateReference) {
  const Proveedor mio = proveedor(uno_, "Mío");
  const Proveedor ajeno = proveedor(dos_, "Ajeno");
  articulo(uno_, {.referencia = "FIL-1", .descripcion = "Filtro"});
  auto c = web();
  // Only the reference and the supplier vary between calls, so an error can be put down to one of
  // those two.
  const auto post = [&](const std::string& ref, const Proveedor& p) {
    return c.post("/productos/nuevo/",
                  {{"referencia", ref},
                   {"descripcion", "Pastillas"},
                   {"precio_compra", "1"},
                   {"pvp", "2"},
                   {"tipo_iva", "21"},
                   {"stock_actual", "0"},
                   {"stock_minimo", "0"},
                   {"proveedor_habitual", p.id.get().str()}},
                  {.csrf = true});
  };
  // The supplier exists, but in dos_, so the form has to treat it as an invalid choice and show
  // itself again with status 200.
  http::Response r = post("PAS-1", ajeno);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(contexto(r)["form"]["errors"]["proveedor_habitual"].empty());
  r = post("FIL-1", mio);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(contexto(r)["form"]["errors"]["referencia"].empty());
  // The same reference is posted again below with a supplier of uno_, so the refused attempt must
  // not have stored it.
  EXPECT_EQ(Articulo::todos().filter({{"referencia", "PAS-1"}}).count(), 0);

  r = post("PAS-1", mio);
  ASSERT_EQ(r.status, 302);
  const Articulo creado = Articulo::todos().get({{"referencia", "PAS-1"}});
  EXPECT_EQ(creado.taller.id(), uno_.id.get());
  EXPECT_EQ(creado.proveedor_habitual.id(), mio.id.get());
  EXPECT_EQ(r.headers.get("Location").value_or(""), ruta(creado));
}

// ------------------------------------------------------------------- card: prices

TEST_P(Almacen, SupplierReferenceIsTheUsualSuppliersNewestElseAnyNewest) {
  const Proveedor habitual = proveedor(uno_, "Habitual");
  const Proveedor otro = proveedor(uno_, "Otro");
  const Articulo a = articulo(uno_, {.referencia = "R", .descripcion = "Disco", .proveedor = habitual.id.get()});
  // The newest price of all is from the other supplier, yet the usual one takes precedence. Among
  // its rows the latest, of 15 February, has no reference and is passed over, so the answer is
  // HAB-NUEVA of 1 February.
  precio(a, otro, "2026-03-01", "OTRO-NUEVA");
  precio(a, habitual, "2026-01-01", "HAB-VIEJA");
  precio(a, habitual, "2026-02-01", "HAB-NUEVA");
  precio(a, habitual, "2026-02-15", "");
  auto c = web();
  EXPECT_EQ(contexto(c.get(ruta(a)))["ref_proveedor"], "HAB-NUEVA");

  const Articulo sin = articulo(uno_, {.referencia = "S", .descripcion = "Sin habitual"});
  // With no usual supplier the date alone decides, so February's OTRO wins over January's HAB.
  // With no prices at all, as in the article after it, the value is an empty string.
  precio(sin, habitual, "2026-01-01", "HAB");
  precio(sin, otro, "2026-02-01", "OTRO");
  EXPECT_EQ(contexto(c.get(ruta(sin)))["ref_proveedor"], "OTRO");
  const Articulo nada = articulo(uno_, {.referencia = "N", .descripcion = "Sin precios"});
  EXPECT_EQ(contexto(c.get(ruta(nada)))["ref_proveedor"], "");
}

TEST_P(Almacen, NewPriceAddsAHistoryRowAndLeavesTheArticleAlone) {
  const Proveedor p = proveedor(uno_, "Frenos Sur");
  const Proveedor ajeno = proveedor(dos_, "Ajeno");
  const Articulo a = articulo(uno_, {.referencia = "R", .descripcion = "Disco"});
  auto c = web();
  const auto post = [&](const Proveedor& de, const std::string& importe) {
    return c.post(ruta(a, "precio/nuevo/"),
                  {{"proveedor", de.id.get().str()},
                   {"precio", importe},
                   {"fecha", "2026-02-01"},
                   {"referencia_proveedor", "FS-1"}},
                  {.csrf = true, .htmx = true});
  };
  http::Response r = post(p, "12.50");
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_precios_compra.html");
  json ctx = contexto(r);
  ASSERT_EQ(ctx["precios"].size(), 1u);
  EXPECT_EQ(ctx["precios"][0]["proveedor"], "Frenos Sur");
  // After a successful save the block returns with a fresh form, not the values just posted.
  EXPECT_FALSE(ctx["form_precio"]["is_bound"].get<bool>());
  const Articulo despues = leer(a);
  // Recording a price adds to the history and nothing else: the article's own purchase price stays
  // at zero and the supplier does not become its usual one.
  EXPECT_EQ(despues.precio_compra.get(), Decimal());
  EXPECT_FALSE(despues.proveedor_habitual.has_value());

  // Another workshop's supplier is an invalid choice; a price too big for
  // its column a form error.
  for (const auto& [de, importe] : std::vector<std::pair<Proveedor, std::string>>{{ajeno, "3"}, {p, "1e20"}}) {
    r = post(de, importe);
    EXPECT_EQ(r.status, 200) << importe;
    EXPECT_TRUE(contexto(r)["form_precio"]["has_errors"].get<bool>()) << importe;
  }
  // The one row is from the first post; neither refused post added another.
  EXPECT_EQ(PrecioCompraProveedor::todos().filter({{"articulo", a.id.get()}}).count(), 1);
}

// ------------------------------------------------------------------- card: movements

TEST_P(Almacen, ManualMovementsBookThroughTheStockServiceOrShowTheRefusal) {
  // One posted movement and what it must leave behind. In the refused cases resultado repeats the
  // starting stock.
  struct Caso {
    std::string stock;
    std::string tipo;
    std::string cantidad;
    std::string motivo;
    std::string error;      // '' when it books
    std::string resultado;  // the stock after it
  };
  // One character over the limit of 160.
  const std::string motivo_largo(161, 'm');
  // An ajuste sets the stock to the counted figure, so 5 with a count of 3 ends at 3. A salida may
  // take it below zero: 2 less 10 gives -8. Quantities may carry spaces and a decimal comma, so "
  // 1,5 " added to 2 gives 3.5. Zero and negatives parse but are refused as not above zero, while
  // special values, too many digits and a fourth decimal are refused as not valid numbers. The
  // messages are compared word for word, so rewording one means changing it here.
  const std::vector<Caso> casos = {
      {"5", "ajuste", "3", "Recuento", "", "3"},
      {"2", "salida", "10", "", "", "-8"},
      {"2", "entrada", " 1,5 ", "", "", "3.5"},
      {"2", "ajuste", "0", "", "La cantidad del movimiento debe ser mayor que cero.", "2"},
      {"2", "salida", "-1", "", "La cantidad del movimiento debe ser mayor que cero.", "2"},
      {"2", "salida", "abc", "", "La cantidad no es un número válido.", "2"},
      {"2", "entrada", "NaN", "", "La cantidad no es un número válido.", "2"},
      {"2", "entrada", "Infinity", "", "La cantidad no es un número válido.", "2"},
      {"2", "entrada", "1e999", "", "La cantidad no es un número válido.", "2"},
      {"2", "entrada", "12345678901", "", "La cantidad no es un número válido.", "2"},
      {"2", "entrada", "0.0001", "", "La cantidad no es un número válido.", "2"},
      {"2", "traspaso", "1", "", "Elige un tipo de movimiento válido.", "2"},
      {"2", "", "1", "", "Elige un tipo de movimiento válido.", "2"},
      {"2", "entrada", "1", motivo_largo, "El motivo no puede superar los 160 caracteres.", "2"},
      // The count fits the column, the stock after the entry does not.
      {"9999999", "entrada", "9999999", "", "El stock resultante sería demasiado grande.", "9999999"},
  };
  auto c = web();
  int n = 0;
  for (const Caso& caso : casos) {
    // A new article per case, with its own reference M1, M2 and so on, so the starting stock and
    // the number of movements are not affected by earlier cases.
    const Articulo a = articulo(uno_, {.referencia = "M" + std::to_string(++n), .descripcion = "Pieza",
                                       .stock = caso.stock});
    const http::Response r = c.post(ruta(a, "movimiento/"),
                                    {{"tipo", caso.tipo}, {"cantidad", caso.cantidad}, {"motivo", caso.motivo}},
                                    {.csrf = true, .htmx = true});
    const std::string donde = caso.tipo + " " + caso.cantidad;
    // A refusal also answers 200 with the same section; what tells it apart is the error text in
    // the context.
    ASSERT_EQ(r.status, 200) << donde;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_inventario_section.html") << donde;
    const json ctx = contexto(r);
    EXPECT_EQ(ctx["error"], caso.error) << donde;
    EXPECT_EQ(leer(a).stock_actual.get(), dec(caso.resultado)) << donde;
    // Stock and history must move together: one row when the movement is booked, none when it is
    // refused.
    EXPECT_EQ(movimientos_de(a), caso.error.empty() ? 1 : 0) << donde;
    if (caso.error.empty()) {
      // Cleared after booking, so the form does not offer the same quantity again.
      EXPECT_EQ(ctx["form_cantidad"], "") << donde;
      ASSERT_EQ(ctx["movimientos"].size(), 1u) << donde;
      EXPECT_EQ(ctx["movimientos"][0]["referencia"], "Manual") << donde;
      // The stock shown on the card must be the figure the new movement recorded as its result.
      EXPECT_EQ(ctx["producto"]["stock_actual"], ctx["movimientos"][0]["stock_resultante"]) << donde;
    } else {
      // The posted values come back for correction.
      EXPECT_EQ(ctx["form_tipo"], caso.tipo) << donde;
      // Returned exactly as typed, even when it could not be read as a number, as with "abc".
      EXPECT_EQ(ctx["form_cantidad"], caso.cantidad) << donde;
    }
  }
}

TEST_P(Almacen, MovementWithoutHtmxAnswersTheWholeCardAndGetChangesNothing) {
  const Articulo a = articulo(uno_, {.referencia = "R", .descripcion = "Disco", .stock = "1"});
  auto c = web();
  // Posted without the htmx flag, so the answer is the full card template and not just the
  // inventory section. The booking is the same: 1 plus 2 gives 3.
  http::Response r = c.post(ruta(a, "movimiento/"), {{"tipo", "entrada"}, {"cantidad", "2"}}, {.csrf = true});
  EXPECT_EQ(plantilla(r), "vel_ui/taller/producto_detail.html");
  EXPECT_EQ(leer(a).stock_actual.get(), dec("3"));
  // Opening the two posting addresses with GET must answer normally and book nothing; the single
  // movement counted at the end is the one posted above.
  for (const char* resto : {"movimiento/", "precio/nuevo/"}) {
    r = c.get(ruta(a, resto));
    EXPECT_EQ(r.status, 200) << resto;
  }
  EXPECT_EQ(movimientos_de(a), 1);
}

// ------------------------------------------------------------------- boundary and roles

TEST_P(Almacen, AnotherWorkshopsRecordsAreNotFound) {
  const Proveedor ajeno = proveedor(dos_, "Ajeno");
  const Articulo art = articulo(dos_, {.referencia = "X", .descripcion = "Ajeno", .stock = "1"});
  auto c = web();
  // The user is an admin, so a refusal here comes from the workshop boundary and not from the
  // role. It answers 404, as if the record did not exist.
  for (const std::string& url : {ruta(ajeno), ruta(art)}) EXPECT_EQ(c.get(url).status, 404) << url;
  for (const std::string& url : {ruta(ajeno, "editar/"), ruta(art, "editar/"), ruta(art, "precio/nuevo/"),
                                 ruta(art, "movimiento/")}) {
    EXPECT_EQ(c.get(url).status, 404) << url;
    // One body serves the four routes, with a name for the edit form and a type and quantity for
    // the movement. The answer must be 404 whether or not the fields suit the route, not a form
    // error.
    EXPECT_EQ(c.post(url, {{"nombre", "Cambiado"}, {"tipo", "entrada"}, {"cantidad", "5"}}, {.csrf = true, .htmx = true})
                  .status,
              404)
        << url;
  }
  // The status alone would not show that nothing was written, so stock, movements and name are
  // read back.
  EXPECT_EQ(leer(art).stock_actual.get(), dec("1"));
  EXPECT_EQ(movimientos_de(art), 0);
  EXPECT_EQ(Proveedor::todos().get({{"pk", ajeno.id.get()}}).nombre.get(), "Ajeno");
  // Neither list nor search shows them.
  EXPECT_TRUE(contexto(c.get("/productos/"))["productos"]["filas"].empty());
  // uno_ has no records of its own in this test, so any row listed would belong to dos_.
  EXPECT_TRUE(contexto(c.get("/proveedores/"))["proveedores"].empty());
}

TEST_P(Almacen, MechanicReadsButDoesNotChange) {
  const Proveedor p = proveedor(uno_, "Frenos Sur");
  const Articulo a = articulo(uno_, {.referencia = "R", .descripcion = "Disco", .stock = "1"});
  // The mechanic belongs to the same workshop as the records, so the 403 answers below come from
  // the role and not from the boundary.
  auto c = web(usuario(perfil(uno_, Rol::mecanico, "600000002", "x")));
  for (const std::string& url : {std::string("/proveedores/"), ruta(p), std::string("/productos/"), ruta(a),
                                 std::string("/articulos/buscar/?q=di")}) {
    EXPECT_EQ(c.get(url).status, 200) << url;
  }
  // Tells the card that this user may not manage the article, in line with the refusals that
  // follow.
  EXPECT_FALSE(contexto(c.get(ruta(a)))["puede_gestionar"].get<bool>());
  for (const std::string& url : {std::string("/proveedores/nuevo/"), ruta(p, "editar/"),
                                 std::string("/productos/nuevo/"), ruta(a, "editar/"), ruta(a, "precio/nuevo/"),
                                 ruta(a, "movimiento/")}) {
    // A valid entry of 5 for the movement route: had the guard let it through, the stock would be
    // 6 and not the 1 checked at the end.
    EXPECT_EQ(c.post(url, {{"tipo", "entrada"}, {"cantidad", "5"}}, {.csrf = true}).status, 403) << url;
  }
  EXPECT_EQ(leer(a).stock_actual.get(), dec("1"));
}

// The TEST_P cases run only once the fixture is instantiated with its engines, so this line has to
// name the class.
VEL_WEB_INSTANTIATE(Almacen);

}  // namespace
}  // namespace uitest
