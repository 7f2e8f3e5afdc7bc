// The store and catalogue forms bound to posted data, on each engine: the
// master rules (caseless names unique among the workshop's live rows, the
// absent check box, empty order), product-type codes, model years, the
// article's type selector and master lists, and references offering only
// the workshop's live rows.
#include "vel_ui/forms/almacen.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "vel_core/context.h"
#include "vel_core/datetime.h"
#include "vel_core/db/db.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/tests/forms_test_support.h"

namespace formsalmacentest {
namespace {

using namespace vel;
using namespace vel::domain;
namespace db = core::db;
namespace http = core::http;
using db::dbtest::TestEngine;
using ui::FamiliaProductoForm;
using ui::TipoProductoForm;
using ui::UbicacionProductoForm;

using ui::formtest::datos;
using ui::formtest::primer_error;

// Renders the whole form context and picks the HTML of one field. The entry must exist and be a
// string, because the JSON value is converted to `std::string` on return.
std::string widget(core::forms::Form& f, const std::string& campo) { return f.as_context()["field"][campo]["widget"]; }

// The fixture adds row builders to the shared base. In the tests `uno_` is the workshop the forms
// work for, and `dos_` holds the rows that must not affect it.
class AlmacenForms : public ui::formtest::FormsDbBase {
 protected:
  // Fills in the columns the master tables share and returns the row unsaved, so the caller can
  // set more columns or keep a handle before calling `save()`. A default row is active with order
  // 0.
  template <class M>
  static M maestro(const Taller& t, std::string nombre, bool activo = true, int orden = 0) {
    M m;
    m.taller = t.id.get();
    m.nombre = std::move(nombre);
    m.activo = activo;
    m.orden = orden;
    return m;
  }
  // Saves straight through the record, not through the form, so a test can store any code it
  // needs, such as one that is already shortened or suffixed. `codigo` is set before the only
  // save.
  static TipoProducto tipo(const Taller& t, std::string nombre, std::string codigo, bool activo = true, int orden = 0) {
    TipoProducto tp = maestro<TipoProducto>(t, std::move(nombre), activo, orden);
    tp.codigo = std::move(codigo);
    tp.save();
    return tp;
  }
  // Returns the saved supplier, so its id can be posted at once.
  static Proveedor proveedor(const Taller& t, std::string nombre, bool activo = true) {
    Proveedor p;
    p.taller = t.id.get();
    p.nombre = std::move(nombre);
    p.activo = activo;
    p.save();
    return p;
  }
};

// ---------------------------------------------------------------- masters

TEST_P(AlmacenForms, MasterNamesAreUniqueIgnoringCaseAmongTheWorkshopsLiveRows) {
  // Kept in a variable because the same row is edited further down.
  FamiliaProducto frenos = maestro<FamiliaProducto>(uno_, "Frenos");
  frenos.save();
  // A name with Ñ and Ú makes the caseless match go beyond ASCII, which SQLite's built-in case
  // folding does not cover. Both engines have to agree on it.
  maestro<FamiliaProducto>(uno_, "Ñandú").save();
  // Saved first and then soft-deleted, so the row stays in the table as a tombstone holding the
  // name "Aceites".
  FamiliaProducto borrada = maestro<FamiliaProducto>(uno_, "Aceites");
  borrada.save();
  borrada.soft_delete();
  maestro<FamiliaProducto>(dos_, "Filtros").save();

  struct Caso {
    std::string nombre;
    std::string error;  // "" when accepted
  };
  // Names are trimmed before they are compared and before the empty check: "  frenos " collides
  // with "Frenos", while three blanks count as no name at all.
  const Caso casos[] = {
      {"FRENOS", "Ya existe con ese nombre en el taller."},
      {"  frenos ", "Ya existe con ese nombre en el taller."},
      {"ÑANDÚ", "Ya existe con ese nombre en el taller."},
      {"aceites", ""},  // only a tombstone has it
      {"Filtros", ""},  // another workshop's
      {"   ", "El nombre es obligatorio."},
  };
  for (const Caso& c : casos) {
    FamiliaProductoForm f(uno_.id.get());
    f.bind(datos({{"nombre", c.nombre}}));
    // An empty expected error stands for an accepted name, so one column drives both this check
    // and the message check.
    EXPECT_EQ(f.is_valid(), c.error.empty()) << c.nombre;
    EXPECT_EQ(primer_error(f, "nombre"), c.error) << c.nombre;
  }

  // The edited row is left out; without `taller` the record's workshop counts.
  FamiliaProductoForm propia(frenos);
  // `activo` is posted because an edited row without it would be switched off.
  propia.bind(datos({{"nombre", "frenos"}, {"activo", "on"}}));
  ASSERT_TRUE(propia.is_valid()) << propia.errors().what();
  // `save_to` copies the cleaned values into the record and `save()` writes them. Reading the row
  // back by key proves that the change of case reached the table.
  propia.save_to(frenos);
  frenos.save();
  EXPECT_EQ(FamiliaProducto::todos().get({{"pk", frenos.id.get()}}).nombre.get(), "frenos");

  // Each table has its own names and its own message.
  UbicacionProducto estante = maestro<UbicacionProducto>(uno_, "Estante A");
  estante.save();
  UbicacionProductoForm ubic(uno_.id.get());
  // "FRENOS" is taken as a family in this same workshop, yet it is free as a location.
  ubic.bind(datos({{"nombre", "FRENOS"}}));
  EXPECT_TRUE(ubic.is_valid()) << ubic.errors().what();
  UbicacionProductoForm ubic_rep(uno_.id.get());
  ubic_rep.bind(datos({{"nombre", "estante a"}}));
  EXPECT_EQ(primer_error(ubic_rep, "nombre"), "Ya existe con ese nombre en el taller.");
  // Product types use their own wording, "un tipo con ese nombre", so the message is checked apart
  // from the other two tables.
  tipo(uno_, "Mano de obra", "mano_obra");
  TipoProductoForm tipo_rep(uno_.id.get());
  tipo_rep.bind(datos({{"nombre", "MANO DE OBRA"}}));
  EXPECT_EQ(primer_error(tipo_rep, "nombre"), "Ya existe un tipo con ese nombre en el taller.");
}

TEST_P(AlmacenForms, AbsentCheckBoxActivatesANewRowAndDeactivatesAnEditedOne) {
  FamiliaProductoForm nueva(uno_.id.get());
  // `activo` is left out and `orden` is posted empty; the saved row must come out active with
  // order 0.
  nueva.bind(datos({{"nombre", "Filtros"}, {"orden", ""}}));
  ASSERT_TRUE(nueva.is_valid()) << nueva.errors().what();
  FamiliaProducto f;
  nueva.save_to(f);
  // The form checks names against the workshop but posts no workshop field, so the new row gets
  // its owner here, before the save.
  f.taller = uno_.id.get();
  f.save();
  // Read back from the table, so the defaults are checked as stored and not just as cleaned. The
  // loop below goes on editing this record.
  FamiliaProducto leida = FamiliaProducto::todos().get({{"pk", f.id.get()}});
  EXPECT_TRUE(leida.activo.get());
  EXPECT_EQ(leida.orden.get(), 0);

  struct Caso {
    std::vector<std::pair<std::string, std::string>> extra;
    bool activa;
  };
  // Absent and sent-but-empty both mean unticked on an edited row; "on" means ticked.
  const Caso casos[] = {{{}, false}, {{{"activo", "on"}}, true}, {{{"activo", ""}}, false}};
  // The cases share one row and their order matters. It starts active, then goes to false, true
  // and false, so each case has to change the stored flag and cannot pass on a leftover value.
  for (const Caso& c : casos) {
    auto d = datos({{"nombre", "Filtros"}, {"orden", "3"}});
    for (auto& [k, v] : c.extra) d.add(k, v);
    // Passing the record is what makes this an edit, and that turns the meaning of an absent check
    // box from active to inactive.
    FamiliaProductoForm edicion(leida, uno_.id.get());
    edicion.bind(std::move(d));
    ASSERT_TRUE(edicion.is_valid()) << edicion.errors().what();
    edicion.save_to(leida);
    leida.save();
    const FamiliaProducto otra_vez = FamiliaProducto::todos().get({{"pk", f.id.get()}});
    EXPECT_EQ(otra_vez.activo.get(), c.activa) << c.extra.size();
    EXPECT_EQ(otra_vez.orden.get(), 3);
  }

  // A new row posted with the box unticked-but-sent stays as posted.
  UbicacionProductoForm ubic(uno_.id.get());
  ubic.bind(datos({{"nombre", "Mostrador"}, {"activo", ""}}));
  ASSERT_TRUE(ubic.is_valid());
  // The key is present here, so the default for new rows does not apply and the empty value is
  // cleaned to false.
  EXPECT_FALSE(ubic.cleaned("activo").as<bool>());
  UbicacionProductoForm negativo(uno_.id.get());
  // The order must not be negative; the lowest accepted value used in these tests is 0, from an
  // empty box.
  negativo.bind(datos({{"nombre", "Mostrador"}, {"orden", "-1"}}));
  EXPECT_FALSE(negativo.is_valid());
  EXPECT_TRUE(negativo.errors().has("orden"));
}

TEST_P(AlmacenForms, ProductTypeCodes) {
  // Either `esperado` or `error` is filled in each case, and a non-empty `error` selects the
  // refusal branch of the loop.
  struct Caso {
    std::string nombre, codigo;
    std::vector<std::string> ocupados;  // codes of live types already there
    std::string esperado;               // the stored code, or
    std::string error;                  // the error of `codigo`
  };
  // An empty or blank code is built from the name: lower case, accents dropped, blanks as
  // underscores, cut to ten characters, so "Mano de obra" gives "mano_de_ob". If that is taken,
  // the base is cut to make room for a suffix: "mano_de_" plus "_2" is "mano_de__2", ten
  // characters again. A typed code gets the same suffix when taken, so "mano_obra" becomes
  // "mano_obr_2" and the short "ab" becomes "ab_2". A typed code over ten characters is refused,
  // not cut.
  const Caso casos[] = {
      {"Mano de obra", "", {}, "mano_de_ob", ""},
      {"Mano de obra", "  ", {"mano_de_ob"}, "mano_de__2", ""},
      {"Mano de obra", "", {"mano_de_ob", "mano_de__2"}, "mano_de__3", ""},
      {"Pintura", "mano_obra", {"mano_obra"}, "mano_obr_2", ""},
      {"Pintura", " MiCódigo ", {}, "MiCódigo", ""},  // explicit: as typed, trimmed
      {"Pintura", "ab", {"ab"}, "ab_2", ""},
      {"Pintura", "abcdefghij", {}, "abcdefghij", ""},  // ten characters
      {"Pintura", "abcdefghijk", {}, "", "El código no puede superar los 10 caracteres."},
      {"¡¿ !?", "", {}, "", "No se pudo generar un código; indícalo a mano."},
      {"Ñoño Lubricación", "", {}, "nono_lubri", ""},
  };
  // Numbers the cases from 1, which keeps the workshop names and the names of the foreign types
  // distinct.
  int n = 0;
  for (const Caso& c : casos) {
    // A fresh pair of workshops per case keeps the taken codes apart.
    Taller t = taller("Taller " + std::to_string(++n));
    int i = 0;
    // The fillers are called "Otro 1", "Otro 2" and so on, so they occupy codes without colliding
    // with the posted name.
    for (const std::string& ocupado : c.ocupados) tipo(t, "Otro " + std::to_string(++i), ocupado);
    // The other workshop already holds the very code the case expects, so a check that looked
    // across workshops would add a suffix and fail. Refused cases expect no code and store a
    // filler such as "x8" instead.
    tipo(dos_, "Ajeno " + std::to_string(n),
         c.esperado.empty() ? "x" + std::to_string(n) : c.esperado);  // another workshop's
    TipoProductoForm f(t.id.get());
    f.bind(datos({{"nombre", c.nombre}, {"codigo", c.codigo}}));
    // A refusal must be reported on `codigo`, even when the cause is a name with no usable
    // letters. Nothing is saved, so the rest of the loop is skipped.
    if (!c.error.empty()) {
      EXPECT_FALSE(f.is_valid()) << c.nombre << "/" << c.codigo;
      EXPECT_EQ(primer_error(f, "codigo"), c.error) << c.nombre << "/" << c.codigo;
      continue;
    }
    ASSERT_TRUE(f.is_valid()) << c.nombre << "/" << c.codigo << ": " << f.errors().what();
    TipoProducto tp;
    f.save_to(tp);
    // The owner is assigned by hand after `save_to`, as the form does not post it.
    tp.taller = t.id.get();
    tp.save();
    EXPECT_EQ(TipoProducto::todos().get({{"pk", tp.id.get()}}).codigo.get(), c.esperado) << c.nombre << "/" << c.codigo;
  }

  // A tombstone's code is free again.
  TipoProducto viejo = tipo(uno_, "Tasa antigua", "tasa");
  viejo.soft_delete();
  TipoProductoForm libre(uno_.id.get());
  libre.bind(datos({{"nombre", "Tasa"}, {"codigo", "tasa"}}));
  ASSERT_TRUE(libre.is_valid()) << libre.errors().what();
  // The code comes back without a suffix; had the tombstone counted as taken, it would be
  // "tasa_2".
  EXPECT_EQ(libre.cleaned("codigo").as<std::string>(), "tasa");
}

TEST_P(AlmacenForms, AnExistingTypeKeepsItsCode) {
  TipoProducto tp = tipo(uno_, "Recambio", "recambio");
  TipoProductoForm f(tp, uno_.id.get());
  // The input is rendered disabled for a saved type, the visible half of the rule. The post below
  // checks the other half.
  EXPECT_NE(widget(f, "codigo").find("disabled"), std::string::npos) << widget(f, "codigo");
  // The posted code is 17 characters long, over the limit of ten, and the form still validates:
  // for a saved type the value is ignored before any code rule runs. The name in the same post
  // does change.
  f.bind(datos({{"nombre", "Recambios"}, {"codigo", "otro_codigo_largo"}, {"activo", "on"}}));
  ASSERT_TRUE(f.is_valid()) << f.errors().what();
  f.save_to(tp);
  tp.save();
  const TipoProducto leido = TipoProducto::todos().get({{"pk", tp.id.get()}});
  EXPECT_EQ(leido.codigo.get(), "recambio");
  EXPECT_EQ(leido.nombre.get(), "Recambios");
}

// ---------------------------------------------------------------- articles

TEST_P(AlmacenForms, ArticleTypeSelectorKeepsATypeThatLeftTheMasterTable) {
  // Inserted with order 2 ahead of a type with order 1, so the expected list cannot come from
  // insertion order. The inactive, deleted and foreign types must stay out of the list on their
  // own account.
  tipo(uno_, "Servicio", "servicio", true, 2);
  tipo(uno_, "Mano de obra", "mano_obra", true, 1);
  tipo(uno_, "Antiguo", "antiguo", false, 0);  // inactive
  TipoProducto borrado = tipo(uno_, "Borrado", "borrado", true, 0);
  borrado.soft_delete();
  tipo(dos_, "Ajeno", "ajeno");
  // Both active families have order 2, which leaves the name to break the tie: "Aceites" comes
  // before "Frenos" although it was saved later.
  maestro<FamiliaProducto>(uno_, "Frenos", true, 2).save();
  maestro<FamiliaProducto>(uno_, "Aceites", true, 2).save();
  maestro<FamiliaProducto>(uno_, "Baterías", false, 0).save();
  maestro<FamiliaProducto>(dos_, "Ajena").save();
  // Here the order outranks the name: "Estante B" with 1 comes before "Estante A" with 5.
  maestro<UbicacionProducto>(uno_, "Estante B", true, 1).save();
  maestro<UbicacionProducto>(uno_, "Estante A", true, 5).save();

  using Opcion = std::tuple<std::string, std::string, bool>;
  auto opciones = [](const ui::ArticuloForm& f) {
    std::vector<Opcion> out;
    for (const auto& o : f.opciones_tipo()) out.emplace_back(o.codigo, o.nombre, o.selected);
    return out;
  };

  // The article is not saved; the form only reads its fields, so the test can change `tipo` freely
  // between forms.
  Articulo art;
  art.taller = uno_.id.get();
  art.referencia = "R-1";
  art.descripcion = "Pastillas";
  art.tipo = "antiguo";
  ui::ArticuloForm f(art, uno_.id.get());
  // A current type that is not among the active ones is put first and selected. Its label is the
  // code "antiguo", not the master row's name "Antiguo".
  EXPECT_EQ(opciones(f),
            (std::vector<Opcion>{
                {"antiguo", "antiguo", true}, {"mano_obra", "Mano de obra", false}, {"servicio", "Servicio", false}}));
  EXPECT_EQ(f.familias_maestro(), (std::vector<std::string>{"Aceites", "Frenos"}));
  EXPECT_EQ(f.ubicaciones_maestro(), (std::vector<std::string>{"Estante B", "Estante A"}));
  // The rendered select must follow the same sequence as the list.
  const std::string sel = widget(f, "tipo");
  EXPECT_LT(sel.find("value=\"antiguo\""), sel.find("value=\"mano_obra\"")) << sel;

  art.tipo = "servicio";
  // With an active current type nothing is put in front: "servicio" is selected in its usual place
  // and "antiguo" is gone.
  EXPECT_EQ(opciones(ui::ArticuloForm(art, uno_.id.get())),
            (std::vector<Opcion>{{"mano_obra", "Mano de obra", false}, {"servicio", "Servicio", true}}));
  // A new article's type is the record's default.
  EXPECT_EQ(std::get<0>(opciones(ui::ArticuloForm(uno_.id.get())).front()), "recambio");
  // Without the workshop nothing is loaded.
  ui::ArticuloForm sin(art);
  EXPECT_TRUE(sin.familias_maestro().empty());
  EXPECT_EQ(opciones(sin), (std::vector<Opcion>{{"servicio", "servicio", true}}));

  // Posted types: empty keeps the record's; only offered codes are accepted.
  struct Caso {
    // An empty `guardado` marks a type that must be refused.
    std::string tipo, guardado;
  };
  // "antiguo" is accepted only because the article already has it. A foreign code, a deleted one
  // and one that does not exist here are all refused alike.
  const Caso casos[] = {{"", "antiguo"},        {"mano_obra", "mano_obra"},
                        {"antiguo", "antiguo"}, {"ajeno", ""},
                        {"borrado", ""},        {"tasa", ""}};
  // Put back after the selector checks left it as "servicio"; the expected values below depend on
  // it.
  art.tipo = "antiguo";
  for (const Caso& c : casos) {
    ui::ArticuloForm g(art, uno_.id.get());
    // The other fields carry valid values, so the type alone decides the result.
    g.bind(datos({{"referencia", "R-1"},
                  {"descripcion", "Pastillas"},
                  {"tipo", c.tipo},
                  {"precio_compra", "10"},
                  {"pvp", "20"},
                  {"tipo_iva", "21"},
                  {"stock_actual", "0"},
                  {"stock_minimo", "0"}}));
    EXPECT_EQ(g.is_valid(), !c.guardado.empty()) << c.tipo << ": " << g.errors().what();
    if (c.guardado.empty()) {
      EXPECT_TRUE(g.errors().has("tipo")) << c.tipo;
      continue;
    }
    // Saving into a copy leaves `art` with "antiguo" for the next case.
    Articulo copia = art;
    g.save_to(copia);
    EXPECT_EQ(copia.tipo.get(), c.guardado) << c.tipo;
  }
}

TEST_P(AlmacenForms, SupplierReferencesOfferOnlyTheWorkshopsLiveSuppliers) {
  const Proveedor activo = proveedor(uno_, "Recambios Norte");
  const Proveedor inactivo = proveedor(uno_, "Antiguo Proveedor", false);
  Proveedor borrado = proveedor(uno_, "Borrado");
  borrado.soft_delete();
  const Proveedor ajeno = proveedor(dos_, "Ajeno");

  // The pointers refer to the suppliers declared above, which must outlive the table.
  struct Caso {
    const Proveedor* p;
    bool articulo, precio, pedido;  // accepted by each form
  };
  // An inactive supplier can still be an article's usual supplier or have a price recorded, but no
  // new order may go to it. Deleted and foreign suppliers are refused by the three forms.
  const Caso casos[] = {
      {&activo, true, true, true},
      {&inactivo, true, true, false},
      {&borrado, false, false, false},
      {&ajeno, false, false, false},
  };
  for (const Caso& c : casos) {
    // The id is posted as text, the way a select would send it.
    const std::string id = c.p->id.get().str();
    ui::ArticuloForm a(uno_.id.get());
    a.bind(datos({{"referencia", "R-9"},
                  {"descripcion", "Filtro"},
                  {"proveedor_habitual", id},
                  {"precio_compra", "1"},
                  {"pvp", "2"},
                  {"tipo_iva", "21"},
                  {"stock_actual", "0"},
                  {"stock_minimo", "0"}}));
    EXPECT_EQ(a.is_valid(), c.articulo) << c.p->nombre.get() << ": " << a.errors().what();
    ui::PrecioCompraForm pr(uno_.id.get());
    pr.bind(datos({{"proveedor", id}, {"precio", "12.50"}, {"fecha", "2026-05-04"}}));
    EXPECT_EQ(pr.is_valid(), c.precio) << c.p->nombre.get() << ": " << pr.errors().what();
    ui::PedidoProveedorForm pe(uno_.id.get());
    pe.bind(datos({{"proveedor", id}, {"fecha", "2026-05-04"}}));
    EXPECT_EQ(pe.is_valid(), c.pedido) << c.p->nombre.get() << ": " << pe.errors().what();
    if (!c.pedido) {
      // `rfind` from position 0 is a prefix test: it pins the first sentence and allows more text
      // after it.
      EXPECT_EQ(primer_error(pe, "proveedor").rfind("Escoja una opción válida.", 0), 0u)
          << primer_error(pe, "proveedor");
    }
  }
  // Offered by name.
  ui::PrecioCompraForm pr(uno_.id.get());
  // "Antiguo Proveedor" was saved second and is inactive, yet the price form lists it first, so
  // the list is sorted and keeps inactive suppliers.
  const std::string sel = widget(pr, "proveedor");
  EXPECT_LT(sel.find("Antiguo Proveedor"), sel.find("Recambios Norte")) << sel;
  EXPECT_EQ(sel.find("Ajeno"), std::string::npos) << sel;
  // Without the workshop no supplier is accepted.
  ui::PedidoProveedorForm sin;
  // The supplier is live and active, so the refusal comes from the form having no workshop to look
  // in.
  sin.bind(datos({{"proveedor", activo.id.get().str()}, {"fecha", "2026-05-04"}}));
  EXPECT_FALSE(sin.is_valid());
  // The usual supplier is optional.
  ui::ArticuloForm sin_prov(uno_.id.get());
  // `proveedor_habitual` is not posted at all. The current stock of -2.5 also shows that negative
  // and fractional quantities are accepted.
  sin_prov.bind(datos({{"referencia", "R-9"},
                       {"descripcion", "Filtro"},
                       {"precio_compra", "1"},
                       {"pvp", "2"},
                       {"tipo_iva", "21"},
                       {"stock_actual", "-2.5"},
                       {"stock_minimo", "0"}}));
  EXPECT_TRUE(sin_prov.is_valid()) << sin_prov.errors().what();
}

TEST_P(AlmacenForms, ArticleReferenceIsFreeAmongTheWorkshopsLiveArticles) {
  // Returns the saved article, so the caller can keep it, drop it or delete it straight away.
  auto articulo = [](const Taller& t, std::string ref) {
    Articulo a;
    a.taller = t.id.get();
    a.referencia = std::move(ref);
    a.descripcion = "Algo";
    a.save();
    return a;
  };
  Articulo propio = articulo(uno_, "F-100");
  articulo(uno_, "F-200");
  articulo(uno_, "F-300").soft_delete();
  articulo(dos_, "F-400");
  struct Caso {
    std::string referencia;
    bool valida;
  };
  // "F-100" is the edited article's own reference and does not collide with itself. The deleted
  // and the foreign references are free as well.
  const Caso casos[] = {{"F-200", false}, {"F-300", true}, {"F-400", true}, {"F-100", true}};
  for (const Caso& c : casos) {
    // Each case edits the same record, and nothing is copied back with `save_to`, so it still has
    // "F-100" when the last case runs.
    ui::ArticuloForm f(propio, uno_.id.get());
    f.bind(datos({{"referencia", c.referencia},
                  {"descripcion", "Algo"},
                  {"precio_compra", "1"},
                  {"pvp", "2"},
                  {"tipo_iva", "21"},
                  {"stock_actual", "0"},
                  {"stock_minimo", "0"}}));
    EXPECT_EQ(f.is_valid(), c.valida) << c.referencia;
    if (!c.valida) {
      EXPECT_EQ(primer_error(f, "referencia"), "Ya existe un artículo con esa referencia en el taller.");
    }
  }
}

TEST_P(AlmacenForms, PurchaseDatesStartTodayAndReadIsoOnly) {
  const Proveedor p = proveedor(uno_, "Norte");
  // The local date is used, as the forms do; a UTC date could differ near midnight.
  const std::string hoy = core::today_local().iso();
  ui::PrecioCompraForm precio(uno_.id.get());
  ui::PedidoProveedorForm pedido(uno_.id.get());
  // An unbound form already shows today in ISO form, the format a date input expects as its value.
  EXPECT_NE(widget(precio, "fecha").find("value=\"" + hoy + "\""), std::string::npos) << widget(precio, "fecha");
  EXPECT_NE(widget(pedido, "fecha").find("value=\"" + hoy + "\""), std::string::npos) << widget(pedido, "fecha");
  EXPECT_NE(widget(pedido, "fecha").find("type=\"date\""), std::string::npos);

  ui::PedidoProveedorForm mal(uno_.id.get());
  // The usual Spanish day/month/year notation is refused, which also avoids guessing whether 04/05
  // is April or May.
  mal.bind(datos({{"proveedor", p.id.get().str()}, {"fecha", "04/05/2026"}}));
  EXPECT_FALSE(mal.is_valid());
  EXPECT_EQ(primer_error(mal, "fecha"), "Introduzca una fecha válida.");

  ui::PrecioCompraForm bien(uno_.id.get());
  bien.bind(datos({{"proveedor", p.id.get().str()}, {"precio", "12.5"}, {"fecha", "2026-05-04"}}));
  ASSERT_TRUE(bien.is_valid()) << bien.errors().what();
  // A blank record shows which values the form supplies.
  PrecioCompraProveedor pc;
  bien.save_to(pc);
  // 1250 scaled by 2 is 12.50, so the posted "12.5" is stored as an exact decimal.
  EXPECT_EQ(pc.precio.get(), core::Decimal::from_scaled(1250, 2));
  EXPECT_EQ(pc.fecha.get().iso(), "2026-05-04");
  EXPECT_EQ(pc.proveedor.id(), p.id.get());
  // The optional reference was not posted and is saved as an empty string.
  EXPECT_EQ(pc.referencia_proveedor.get(), "");
}

// ---------------------------------------------------------------- catalogue

TEST_P(AlmacenForms, ModelYears) {
  // The upper limit moves with the calendar: it is next year, so in 2026 a model may be dated up
  // to 2027 and 2028 is refused. The message and the cases are built from it.
  const int maximo = core::today_local().year() + 1;
  const std::string msg_rango = "El año debe estar entre 1900 y " + std::to_string(maximo) + ".";
  struct Caso {
    std::string desde, hasta, campo, error;
  };
  // Both limits are inclusive, and 1899 and `maximo + 1` sit just outside them. "-3" is read as a
  // number and gets the range message. A reversed pair is blamed on `anio_hasta`, equal years are
  // fine, and both years may be left empty.
  const Caso casos[] = {
      {"1899", "", "anio_desde", msg_rango},
      {std::to_string(maximo + 1), "", "anio_desde", msg_rango},
      {"", "-3", "anio_hasta", msg_rango},
      {"2010", "2005", "anio_hasta", "El año 'hasta' no puede ser anterior al 'desde'."},
      {"1900", std::to_string(maximo), "", ""},
      {"2010", "2010", "", ""},
      {"", "", "", ""},
  };
  for (const Caso& c : casos) {
    ui::ModeloVehiculoForm f;
    f.bind(datos({{"nombre", "Ibiza"}, {"anio_desde", c.desde}, {"anio_hasta", c.hasta}}));
    EXPECT_EQ(f.is_valid(), c.error.empty()) << c.desde << "-" << c.hasta;
    if (!c.error.empty()) {
      EXPECT_EQ(primer_error(f, c.campo), c.error) << c.desde << "-" << c.hasta;
    }
    // A problem with the end year must not mark the start year too.
    if (c.campo == "anio_hasta") {
      EXPECT_FALSE(f.errors().has("anio_desde"));
    }
  }
  ui::ModeloVehiculoForm f;
  const std::string desde = widget(f, "anio_desde");
  // The plain literals are wrapped in `std::string` because a loop over a braced list needs every
  // element to have the same type.
  for (const std::string& t : {std::string("min=\"1900\""), "max=\"" + std::to_string(maximo) + "\"",
                               std::string("inputmode=\"numeric\""), std::string("placeholder=\"Desde\"")})
    EXPECT_NE(desde.find(t), std::string::npos) << t << " in " << desde;
  // An unbound form shows the box ticked, so a new model starts active unless the user unticks it.
  EXPECT_NE(widget(f, "activo").find("checked"), std::string::npos);
}

TEST_P(AlmacenForms, BrandAndModelNamesThatWouldRepeatASlugAreRefused) {
  MarcaVehiculo seat;
  seat.taller = uno_.id.get();
  seat.nombre = "Seat";
  seat.save();
  // Stored in the other workshop so that the same name can be shown to be free in this one.
  MarcaVehiculo ajena;
  ajena.taller = dos_.id.get();
  ajena.nombre = "Alfa Romeo";
  ajena.save();

  struct Caso {
    std::string nombre;
    bool valida;
  };
  // Case and outer blanks do not make a brand name new. "Alfa  Romeo" passes because only the
  // other workshop has that brand.
  const Caso casos[] = {{"SEAT", false}, {" seat ", false}, {"Alfa  Romeo", true}, {"Cupra", true}};
  for (const Caso& c : casos) {
    MarcaVehiculo nueva;
    // This form takes no workshop argument, so the unsaved record must carry it before the form is
    // built.
    nueva.taller = uno_.id.get();
    ui::MarcaVehiculoForm f(nueva);
    f.bind(datos({{"nombre", c.nombre}, {"activo", "on"}}));
    EXPECT_EQ(f.is_valid(), c.valida) << c.nombre;
    if (!c.valida) {
      EXPECT_EQ(primer_error(f, "nombre"), "Ya existe una marca con ese nombre en el taller.");
    }
  }
  // An existing brand keeps its slug, so renaming it is never refused.
  ui::MarcaVehiculoForm edicion(seat);
  edicion.bind(datos({{"nombre", "SEAT"}}));
  EXPECT_TRUE(edicion.is_valid()) << edicion.errors().what();

  // Model names are checked within a brand, so the stored model and the new one get the same
  // workshop and the same brand.
  ModeloVehiculo ibiza;
  ibiza.taller = uno_.id.get();
  ibiza.marca = seat.id.get();
  ibiza.nombre = "Ibiza";
  ibiza.save();
  ModeloVehiculo nuevo;
  nuevo.taller = uno_.id.get();
  nuevo.marca = seat.id.get();
  // As with brands, the form takes its scope from the record: workshop and brand have to be set
  // beforehand.
  ui::ModeloVehiculoForm m(nuevo);
  m.bind(datos({{"nombre", "IBIZA"}}));
  EXPECT_FALSE(m.is_valid());
  EXPECT_EQ(primer_error(m, "nombre"), "Ya existe un modelo con ese nombre en esta marca.");
}

TEST_P(AlmacenForms, OddInputIsAFieldErrorNeverAnException) {
  struct Caso {
    std::string forma, campo, valor;
  };
  // The numbers are too large for their fields, fractional or in exponent notation. The texts with
  // an embedded NUL are built with an explicit length, since a plain literal would stop at the
  // NUL; PostgreSQL text cannot hold that byte. Text that is no id or no offered code is refused
  // as a choice, and "1,5" shows that the decimal comma is not read.
  const Caso casos[] = {
      {"tipo", "orden", "99999999999"},
      {"tipo", "orden", "1.5"},
      {"tipo", "codigo", std::string("ab\0c", 4)},
      {"tipo", "nombre", std::string(81, 'n')},
      {"familia", "nombre", std::string("fi\0ltros", 9)},
      {"modelo", "anio_desde", "1e9"},
      {"modelo", "anio_hasta", "99999999999999999999999"},
      {"pedido", "proveedor", "no-es-un-id"},
      {"pedido", "proveedor", "'; DROP TABLE vel_domain_proveedor; --"},
      {"articulo", "tipo", "'; DROP TABLE x; --"},
      {"articulo", "stock_actual", "1,5"},
  };
  for (const Caso& c : casos) {
    // Held through the base class so one loop can drive five forms. A new `forma` in the table
    // needs its own branch below, or the pointer stays null.
    std::unique_ptr<core::forms::Form> f;
    http::MultiDict d = datos({{"nombre", "Algo"}, {"referencia", "R"}, {"descripcion", "D"}, {"fecha", "2026-01-02"}});
    if (c.forma == "tipo") f = std::make_unique<TipoProductoForm>(uno_.id.get());
    if (c.forma == "familia") f = std::make_unique<FamiliaProductoForm>(uno_.id.get());
    if (c.forma == "modelo") f = std::make_unique<ui::ModeloVehiculoForm>();
    if (c.forma == "pedido") f = std::make_unique<ui::PedidoProveedorForm>(uno_.id.get());
    if (c.forma == "articulo") f = std::make_unique<ui::ArticuloForm>(uno_.id.get());
    // Replaces the default value where there is one, as for `nombre`, instead of adding a second
    // value under the same key.
    d.set(c.campo, c.valor);
    // Starts as true so that an exception before the assignment also fails the check after it.
    bool valido = true;
    EXPECT_NO_THROW({
      f->bind(std::move(d));
      valido = f->is_valid();
    }) << c.forma
       << "." << c.campo;
    EXPECT_FALSE(valido) << c.forma << "." << c.campo;
    // Other fields left out of the post could make the form invalid as well, so the error has to
    // be on the field under test.
    EXPECT_TRUE(f->errors().has(c.campo)) << c.forma << "." << c.campo << ": " << f->errors().what();
  }
}

// ---------------------------------------------------------------- labels and widgets

TEST_P(AlmacenForms, LabelsAndWidgets) {
  // `trozos` are fragments the field's HTML must contain, in any position. An empty list checks
  // the label alone.
  struct Caso {
    std::string campo, etiqueta;
    std::vector<std::string> trozos;
  };
  // Compares the complete list of field names in order, so an added, removed or moved field fails.
  // The cases may cover just some of the fields. `cual` names the form in the failure text.
  auto revisar = [](core::forms::Form& f, const std::vector<std::string>& orden, const std::vector<Caso>& casos,
                    const char* cual) {
    // The context is built once and serves the name, label and widget checks.
    const nlohmann::json ctx = f.as_context();
    std::vector<std::string> nombres;
    for (const auto& c : ctx["fields"]) nombres.push_back(c["name"]);
    EXPECT_EQ(nombres, orden) << cual;
    for (const Caso& c : casos) {
      EXPECT_EQ(ctx["field"][c.campo]["label"], c.etiqueta) << cual << "." << c.campo;
      const std::string html = ctx["field"][c.campo]["widget"];
      for (const auto& t : c.trozos)
        EXPECT_NE(html.find(t), std::string::npos) << cual << "." << c.campo << ": " << t << " in " << html;
    }
  };
  ui::ProveedorForm prov;
  revisar(prov, {"nombre", "nif", "email", "telefono", "persona_contacto", "direccion", "notas", "activo"},
          {{"nombre", "Nombre", {"required"}},
           {"nif", "NIF", {"placeholder=\"B"}},
           {"email", "Email", {"type=\"email\"", "placeholder="}},
           {"telefono", "Teléfono", {"inputmode=\"tel\"", "placeholder=\"900 000 000\""}},
           {"persona_contacto", "Persona de contacto", {}},
           {"direccion", "Dirección", {}},
           {"notas", "Notas", {"<textarea", "rows=\"3\""}},
           {"activo", "Activo", {"type=\"checkbox\""}}},
          "ProveedorForm");
  ui::ArticuloForm art(uno_.id.get());
  revisar(art,
          {"referencia", "codigo_barras", "descripcion", "familia", "tipo", "precio_compra", "pvp", "tipo_iva",
           "proveedor_habitual", "stock_actual", "stock_minimo", "ubicacion", "activo"},
          {{"referencia", "Referencia", {}},
           {"codigo_barras", "Código de barras", {}},
           {"descripcion", "Descripción", {"<textarea", "rows=\"2\""}},
           {"familia", "Familia", {}},
           {"tipo", "Tipo", {"<select"}},
           {"precio_compra", "Precio de compra (€)", {"type=\"number\""}},
           {"pvp", "Precio de venta / PVP (€)", {"type=\"number\""}},
           {"tipo_iva", "IVA (%)", {"type=\"number\""}},
           {"proveedor_habitual", "Proveedor habitual", {"<select"}},
           {"stock_actual", "Stock actual", {"type=\"number\""}},
           {"stock_minimo", "Stock mínimo", {}},
           {"ubicacion", "Ubicación", {}},
           {"activo", "Activo", {"type=\"checkbox\""}}},
          "ArticuloForm");
  // The select is not required, because an empty type keeps the one the record has.
  EXPECT_EQ(widget(art, "tipo").find("required"), std::string::npos);
  ui::PrecioCompraForm precio(uno_.id.get());
  revisar(precio, {"proveedor", "precio", "fecha", "referencia_proveedor", "notas"},
          {{"proveedor", "Proveedor", {"<select"}},
           {"precio", "Precio (€)", {"step=\"0.01\"", "placeholder=\"Precio €\""}},
           {"fecha", "Fecha", {"type=\"date\""}},
           {"referencia_proveedor", "Ref. del proveedor", {"placeholder=\"Ref. proveedor\""}},
           {"notas", "Notas", {"placeholder=\"Notas\""}}},
          "PrecioCompraForm");
  ui::PedidoProveedorForm pedido(uno_.id.get());
  revisar(pedido, {"proveedor", "fecha", "notas"},
          {{"notas", "Notas", {"<textarea", "rows=\"2\"", "placeholder=\"Notas del pedido\""}}}, "PedidoProveedorForm");
  ui::FamiliaProductoForm fam(uno_.id.get());
  revisar(fam, {"nombre", "orden", "activo"},
          {{"nombre", "Familia", {"placeholder=\"Familia\""}},
           {"orden", "Orden", {"inputmode=\"numeric\"", "min=\"0\""}},
           {"activo", "Activa", {"type=\"checkbox\""}}},
          "FamiliaProductoForm");
  // An empty order is stored as 0, so the browser must not insist on a value.
  EXPECT_EQ(widget(fam, "orden").find("required"), std::string::npos);
  ui::UbicacionProductoForm ubic(uno_.id.get());
  revisar(ubic, {"nombre", "orden", "activo"}, {{"nombre", "Ubicación", {"placeholder=\"Ubicación\""}}},
          "UbicacionProductoForm");
  ui::TipoProductoForm tp(uno_.id.get());
  // `maxlength` 10 is the same limit the form applies to a typed code.
  revisar(tp, {"nombre", "codigo", "orden", "activo"},
          {{"nombre", "Nombre", {"placeholder=\"Mano de obra\""}},
           {"codigo",
            "Código (estable, no editable después)",
            {"placeholder=\"mano_obra (opcional)\"", "maxlength=\"10\""}},
           {"orden", "Orden", {"inputmode=\"numeric\"", "min=\"0\""}},
           {"activo", "Activo", {}}},
          "TipoProductoForm");
  // The code may be left empty because it is then built from the name, and for a new type the box
  // is open for typing; it is disabled only once the type exists.
  EXPECT_EQ(widget(tp, "codigo").find("required"), std::string::npos);
  EXPECT_EQ(widget(tp, "codigo").find("disabled"), std::string::npos);
  ui::MarcaVehiculoForm marca;
  revisar(marca, {"nombre", "activo"}, {{"nombre", "Marca", {}}, {"activo", "Activa", {}}}, "MarcaVehiculoForm");
  ui::ModeloVehiculoForm modelo;
  revisar(modelo, {"nombre", "anio_desde", "anio_hasta", "activo"},
          {{"nombre", "Modelo", {"placeholder=\"Modelo\""}},
           {"anio_hasta", "Año hasta", {"placeholder=\"Hasta\"", "min=\"1900\""}},
           {"activo", "Activo", {}}},
          "ModeloVehiculoForm");
}

// Runs each test of the suite once per engine, on a SQLite file and on PostgreSQL, so name
// folding, sorting and lookups must give the same results on both.
INSTANTIATE_TEST_SUITE_P(Engines, AlmacenForms, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace formsalmacentest
