// Reception and body inspection of a repair order through the whole
// pipeline: the reception fields and the checklist, the inspection pins
// (numbers, coordinates, severities), the drawing of each style and body
// type, the lock of invoiced and cancelled orders, the inspection sheet and
// the workshop boundary; and the drawings of the three styles.
#include "vel_ui/views/ordenes_recepcion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ui_test_support.h"
#include "vel_core/staticfiles/files.h"
#include "vel_domain/models/inspeccion.h"
#include "vel_domain/services/numeracion.h"
#include "vel_ui/pdf/informes.h"
#include "vel_ui/pdf/svg.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
using core::Decimal;
using domain::OrdenReparacion;
using domain::PuntoInspeccion;

// Runs the reception and inspection screens of a repair order as a mechanic of its workshop. Each
// test posts forms through web_, then compares three views of the result: the rendered context,
// the order reread with leida and the live pins read with pines. carroceria and estado write
// straight to the rows, to reach values and states without going through a screen. orden_ belongs
// to uno_, and dos_ supplies the foreign orders for the boundary test. After the fixture's tests
// come checks of the coordinate reader and of the drawing files themselves, which need no database
// rows.
class Recepcion : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    if (IsSkipped()) return;
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    orden_ = orden_de(uno_, "1111AAA");
    // Built here and held by pointer, because the application can only be created once the base
    // SetUp has gone through without a skip.
    web_ = std::make_unique<core::middleware::WebTestClient>(client(aplicacion()));
    web_->force_login(usuario(perfil(uno_, domain::Rol::mecanico, "600000001", "x")));
  }

  // Builds the chain an order needs, in this order because each row stores the id of an earlier
  // one: customer, then vehicle, then order. The service both gives the order its number and saves
  // it, so the returned object already has an id.
  static OrdenReparacion orden_de(const domain::Taller& t, const std::string& matricula) {
    domain::UsarTaller scope(t.id.get());
    domain::Cliente c;
    c.taller = t.id.get();
    c.nombre = "Ana";
    c.save();
    domain::Vehiculo v;
    v.taller = t.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.save();
    OrdenReparacion o;
    o.taller = t.id.get();
    o.cliente = c.id.get();
    o.vehiculo = v.id.get();
    return domain::services::asignar_numero_y_guardar(o);
  }

  // Reads the order again from its table, so the tests compare what was stored and not the copy
  // made in SetUp, which goes stale after the first request.
  OrdenReparacion leida(const OrdenReparacion& o) const { return OrdenReparacion::todos().get({{"pk", o.id.get()}}); }
  // Live pins only, sorted by number; tests that use front() or an index rely on that order.
  std::vector<PuntoInspeccion> pines(const OrdenReparacion& o) const {
    return PuntoInspeccion::todos()
        .filter({{"orden_reparacion", o.id.get()}, {"borrado_en__isnull", true}})
        .order_by({"numero"})
        .all();
  }
  void carroceria(const OrdenReparacion& o, const std::string& valor) const {
    // Straight into the row, as a synchronised or imported value may arrive.
    domain::Vehiculo::todos().filter({{"pk", o.vehiculo.id()}}).update({{"carroceria", valor}});
  }
  // Sets the state with a direct update, so an order can be put into any state without passing
  // through the steps that normally lead to it.
  void estado(const OrdenReparacion& o, std::string_view e) const {
    OrdenReparacion::todos().filter({{"pk", o.id.get()}}).update({{"estado", std::string(e)}});
  }

  // resto has no leading slash and carries its own trailing one, or a query string; left empty, it
  // gives the address of the order itself.
  std::string url(const OrdenReparacion& o, const std::string& resto = "") const {
    return "/ordenes/" + o.id.get().str() + "/" + resto;
  }
  // Sends the token and the partial-page header together, so the answers are sections and not
  // whole pages.
  http::Response post(const std::string& target, http::MultiDict form) {
    return web_->post(target, std::move(form), {.csrf = true, .htmx = true});
  }
  // Coordinates are passed as text so that tests can send commas, blanks and values that are not
  // numbers. The style goes out empty, which leaves the choice to the workshop's setting.
  http::Response nuevo(const OrdenReparacion& o, const std::string& vista, const std::string& x, const std::string& y,
                       const std::string& severidad = "") {
    return post(url(o, "inspeccion/punto/nuevo/"), {{"vista", vista}, {"estilo", ""}, {"severidad", severidad},
                                                    {"x", x}, {"y", y}});
  }

  domain::Taller uno_, dos_;
  OrdenReparacion orden_;
  std::unique_ptr<core::middleware::WebTestClient> web_;
};

TEST_P(Recepcion, EachControlSavesOnlyItsOwnFieldAndUnreadableValuesAreIgnored) {
  // The steps run one after another on the same order. Each gives a post and the whole state
  // expected after it, so a field missing from the post must still hold what an earlier step
  // stored.
  struct Paso {
    http::MultiDict post;
    std::optional<std::int64_t> nivel, km;
    std::string estado;
    std::vector<bool> llenos;  // the eight segments after the step
  };
  const std::vector<bool> ninguno(8, false);
  // PostgreSQL holds no NUL in a text: it is dropped rather than refused.
  const std::string con_nulo = std::string("  Rayón en la puerta") + '\0' + " trasera  ";
  // A level of 50 fills four of the eight segments and 49 only three: a segment fills when its own
  // value is reached, with no rounding up. Values out of range, with decimals or too large leave
  // the stored one alone, while an empty or blank text clears the field. The general state is
  // trimmed at both ends and loses the NUL in its middle.
  const std::vector<Paso> pasos = {
      {{{"nivel_combustible", "50"}}, 50, std::nullopt, "", {true, true, true, true, false, false, false, false}},
      {{{"nivel_combustible", " 49 "}}, 49, std::nullopt, "", {true, true, true, false, false, false, false, false}},
      {{{"nivel_combustible", "101"}}, 49, std::nullopt, "", {true, true, true, false, false, false, false, false}},
      {{{"nivel_combustible", "12.5"}}, 49, std::nullopt, "", {true, true, true, false, false, false, false, false}},
      {{{"km_entrada", "125000"}}, 49, 125000, "", {true, true, true, false, false, false, false, false}},
      {{{"km_entrada", "-3"}}, 49, 125000, "", {true, true, true, false, false, false, false, false}},
      {{{"km_entrada", "99999999999"}}, 49, 125000, "", {true, true, true, false, false, false, false, false}},
      {{{"nivel_combustible", ""}}, std::nullopt, 125000, "", ninguno},
      {{{"km_entrada", "  "}, {"estado_general_vehiculo", con_nulo}},
       std::nullopt, std::nullopt, "Rayón en la puerta trasera", ninguno},
      {{{"nivel_combustible", "100"}}, 100, std::nullopt, "Rayón en la puerta trasera", std::vector<bool>(8, true)},
  };
  for (std::size_t i = 0; i < pasos.size(); ++i) {
    SCOPED_TRACE(i);
    const http::Response r = post(url(orden_, "vehiculo/"), pasos[i].post);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_vehiculo_or_section.html");
    // Reread after each post, so the expectations below are about the row and those on ctx about
    // the section drawn from it.
    const OrdenReparacion o = leida(orden_);
    EXPECT_EQ(o.nivel_combustible.get(), pasos[i].nivel);
    EXPECT_EQ(o.km_entrada.get(), pasos[i].km);
    EXPECT_EQ(o.estado_general_vehiculo.get(), pasos[i].estado);
    const json ctx = contexto(r);
    ASSERT_EQ(ctx["segmentos_combustible"].size(), 8u);
    for (std::size_t s = 0; s < 8; ++s) {
      EXPECT_EQ(ctx["segmentos_combustible"][s]["valor"], ui::SEGMENTOS_COMBUSTIBLE[s]);
      EXPECT_EQ(ctx["segmentos_combustible"][s]["lleno"], pasos[i].llenos[s]) << s;
    }
    EXPECT_EQ(ctx["editable"], true);
  }
  EXPECT_NE(web_->post(url(orden_, "vehiculo/"), {}, {.csrf = true, .htmx = true}).body.find("id=\"seccion-vehiculo\""),
            std::string::npos);

  // Nothing that changes nothing is saved; a plain GET only shows the section.
  const std::int64_t version = leida(orden_).version_fila.get();
  // 100 is already stored and "x" cannot be read, so this post has nothing to save. The version,
  // read before both requests, must be the same after them.
  ASSERT_EQ(post(url(orden_, "vehiculo/"), {{"nivel_combustible", "100"}, {"km_entrada", "x"}}).status, 200);
  EXPECT_EQ(contexto(web_->get(url(orden_, "vehiculo/?nivel_combustible=5"), {.htmx = true}))["orden"]["nivel_combustible"],
            100);
  EXPECT_EQ(leida(orden_).version_fila.get(), version);
}

TEST_P(Recepcion, ChecklistKeepsValidCodesOnceAndOnlyChangesWithItsMarker) {
  // Collects the ticked codes in the order of the checklist, which need not be the order in which
  // they are stored.
  const auto marcados = [](const json& ctx) {
    std::vector<std::string> out;
    for (const auto& item : ctx["inventario_items"])
      if (item["marcado"] == true) out.push_back(item["codigo"]);
    return out;
  };
  // Six values are posted besides the marker's own field being present: "../x" is unknown and the
  // second "gato" is a repeat. The stored text keeps the order of arrival, "gato" first, while the
  // section shows "documentos" first because it follows its fixed list.
  http::Response r = post(url(orden_, "vehiculo/"), {{"inventario_presente", "1"},
                                                     {"inventario", "gato"},
                                                     {"inventario", "../x"},
                                                     {"inventario", "documentos"},
                                                     {"inventario", "gato"},
                                                     {"inventario", "cargador_ev"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(leida(orden_).inventario_vehiculo.get(), "gato,documentos,cargador_ev");
  // The checklist lists the 18 items in their order, ticked as stored.
  EXPECT_EQ(contexto(r)["inventario_items"].size(), 18u);
  EXPECT_EQ(contexto(r)["inventario_items"][16]["etiqueta"], "Telepeaje (Via-T)");
  EXPECT_EQ(marcados(contexto(r)), (std::vector<std::string>{"documentos", "gato", "cargador_ev"}));

  // Without the marker the checklist stays; with it and no box, it empties.
  post(url(orden_, "vehiculo/"), {{"inventario", "antena"}});
  EXPECT_EQ(leida(orden_).inventario_vehiculo.get(), "gato,documentos,cargador_ev");
  // Unticked boxes are not sent by a browser, so an empty checklist looks just like a post from
  // some other control. The marker tells them apart: with it, no codes means that everything was
  // unticked.
  post(url(orden_, "vehiculo/"), {{"inventario_presente", "1"}});
  EXPECT_EQ(leida(orden_).inventario_vehiculo.get(), "");

  // However much is posted, the stored text stays within its 400 characters.
  http::MultiDict mucho{{"inventario_presente", "1"}};
  // The repeated code alone would take 5400 characters (17 letters and a comma, 300 times).
  // Repeats and unknown codes must be dropped before the limit is applied, or the real codes added
  // afterwards would find no room.
  for (int i = 0; i < 300; ++i) {
    mucho.add("inventario", "kit_antipinchazos");
    mucho.add("inventario", std::string(50, 'z'));
  }
  for (const auto& item : domain::ItemInventario::choices().items()) mucho.add("inventario", item.value);
  ASSERT_EQ(post(url(orden_, "vehiculo/"), mucho).status, 200);
  const std::string guardado = leida(orden_).inventario_vehiculo.get();
  EXPECT_LE(guardado.size(), ui::INVENTARIO_MAX);
  // All 18 codes survive within the limit, each once.
  EXPECT_EQ(leida(orden_).lista_inventario().size(), 18u);
  // rfind from position 0 tests for a prefix. The kit was posted first and so leads; "documentos"
  // follows as the first of the full list, and the kit's second appearance there is dropped.
  EXPECT_EQ(guardado.rfind("kit_antipinchazos,documentos,", 0), 0u) << guardado;

  // A stored text with blanks and unknown codes reads as its valid codes.
  OrdenReparacion::todos().filter({{"pk", orden_.id.get()}}).update({{"inventario_vehiculo", "documentos, gato,,xyz"}});
  // Blanks around a code are trimmed, the empty piece between two commas is skipped and "xyz" is
  // left out, so a text not written by this screen still ticks the right boxes.
  EXPECT_EQ(marcados(contexto(web_->get(url(orden_, "vehiculo/"), {.htmx = true}))),
            (std::vector<std::string>{"documentos", "gato"}));
}

TEST(CoordenadaPct, ReadsPercentagesFromZeroToOneHundred) {
  // Values are rounded to three decimals, a half going to the even digit: 12.3455 gives 12.346 but
  // 12.3445 gives 12.344. The range is judged before rounding, since 100.0004 is refused although
  // it would round to 100.000, while 99.9996 is accepted and becomes 100.000. A comma works as the
  // decimal point, though only one.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> casos = {
      {"32,5", "32.500"},   {" 32.5 ", "32.500"}, {"0", "0.000"},         {"100", "100.000"},
      {"99.9996", "100.000"}, {"12.3455", "12.346"}, {"12.3445", "12.344"}, {"1e1", "10.000"},
      {"NaN", std::nullopt}, {"Infinity", std::nullopt}, {"-1", std::nullopt}, {"100.0004", std::nullopt},
      {"100.5", std::nullopt}, {"", std::nullopt},     {"abc", std::nullopt}, {"1,2,3", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [texto, esperado] : casos) {
    SCOPED_TRACE(texto.value_or("(ninguno)"));
    const std::optional<Decimal> d = ui::_coordenada_pct(texto);
    ASSERT_EQ(d.has_value(), esperado.has_value());
    if (d) {
      // Compared as text, so the three decimals are checked and not just the numeric value.
      EXPECT_EQ(d->to_string(), *esperado);
    }
  }
}

TEST_P(Recepcion, PinsAreNumberedAfterTheHighestLiveOneWhateverTheirView) {
  struct Alta {
    std::string vista, x, y, severidad;
    std::int64_t numero;
  };
  // The second pin is on another view and still gets number 2, since numbering runs across the
  // whole order. Its severity "nada" is not a valid one, and the third x lies just under the upper
  // limit.
  for (const Alta& a : {Alta{"superior", "32,5", "50", "grave", 1}, Alta{"trasera", "10", "20", "nada", 2},
                        Alta{"superior", "99.9996", "0", "leve", 3}}) {
    SCOPED_TRACE(a.numero);
    const http::Response r = nuevo(orden_, a.vista, a.x, a.y, a.severidad);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_inspeccion_section.html");
    const json ctx = contexto(r);
    EXPECT_EQ(ctx["vista_activa"], a.vista);
    ASSERT_FALSE(ctx["punto_autofocus"].is_null());
    // The list is sorted by number, so the pin just added is the last one, and it is the one whose
    // field takes the focus.
    EXPECT_EQ(ctx["puntos_inspeccion"].back()["id"], ctx["punto_autofocus"]);
    EXPECT_EQ(ctx["puntos_inspeccion"].back()["numero"], a.numero);
    EXPECT_NE(r.body.find("autofocus"), std::string::npos);
  }
  std::vector<PuntoInspeccion> p = pines(orden_);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].x.get().to_string(), "32.500");
  EXPECT_EQ(p[0].severidad.get(), "grave");
  // An unknown severity does not refuse the pin: it is stored as "moderado".
  EXPECT_EQ(p[1].severidad.get(), "moderado");
  EXPECT_EQ(p[2].x.get(), Decimal(100));

  // The summary counts every view; the drawing shows the active view's pins.
  json ctx = contexto(web_->get(url(orden_, "inspeccion/?vista=trasera"), {.htmx = true}));
  // Each severity has one pin although they lie on two views. Only the rear view's pin 2 is in
  // puntos_vista, while the tab at index 0 counts the two on the top view and index 4 is the
  // active one.
  EXPECT_EQ(ctx["resumen_severidad"], (json{{"leve", 1}, {"moderado", 1}, {"grave", 1}, {"total", 3}}));
  EXPECT_EQ(ctx["puntos_vista"].size(), 1u);
  EXPECT_EQ(ctx["puntos_vista"][0]["numero"], 2);
  EXPECT_EQ(ctx["vistas_inspeccion"][0]["n"], 2);
  EXPECT_EQ(ctx["vistas_inspeccion"][4]["activa"], true);
  // Looking at a view focuses nothing; only adding a pin does.
  EXPECT_TRUE(ctx["punto_autofocus"].is_null());

  // Delete the highest: its number is given again; a lower gap is not filled.
  post(url(orden_, "inspeccion/punto/" + p[2].id.get().str() + "/borrar/"), {{"vista", "superior"}});
  // Pins 1 and 2 are live after the delete, so the highest is 2 and the next number is 3 once
  // more.
  EXPECT_EQ(contexto(nuevo(orden_, "frontal", "1", "1"))["puntos_inspeccion"].back()["numero"], 3);
  post(url(orden_, "inspeccion/punto/" + p[0].id.get().str() + "/borrar/"), {{"vista", "superior"}});
  // Pin 1 is now gone and 2 and 3 are live: the next is 4, one above the highest, and not the free
  // 1.
  EXPECT_EQ(contexto(nuevo(orden_, "frontal", "1", "1"))["puntos_inspeccion"].back()["numero"], 4);
  // The deleted pin remains as a marked row, which is why numbering has to look at live pins only.
  EXPECT_TRUE(PuntoInspeccion::todos().get({{"pk", p[0].id.get()}}).esta_borrado());
  EXPECT_EQ(pines(orden_).size(), 3u);
}

TEST_P(Recepcion, APinNeedsAViewAndBothCoordinatesInRange) {
  // Each case spoils just one thing: a coordinate that is no number, out of range or missing, or a
  // view that is empty or incomplete ("lateral" without its side).
  const std::vector<std::array<std::string, 3>> casos = {
      {"superior", "NaN", "10"}, {"superior", "-1", "10"},   {"superior", "100.0004", "10"},
      {"superior", "10", "100.5"}, {"superior", "10", ""},  {"lateral", "10", "10"},
      {"", "10", "10"},           {"superior", "1e999", "1"},
  };
  for (const auto& [vista, x, y] : casos) {
    SCOPED_TRACE(vista + " " + x + " " + y);
    const http::Response r = nuevo(orden_, vista, x, y);
    // A pin that cannot be placed is ignored: the section comes back as usual with 200, and
    // nothing takes the focus.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(contexto(r)["punto_autofocus"].is_null());
  }
  EXPECT_TRUE(pines(orden_).empty());
  // A GET of the address creates nothing either.
  EXPECT_EQ(web_->get(url(orden_, "inspeccion/punto/nuevo/?vista=superior&x=5&y=5"), {.htmx = true}).status, 200);
  EXPECT_TRUE(pines(orden_).empty());
}

TEST_P(Recepcion, EditingAPinSetsItsDescriptionAndAValidSeverity) {
  ASSERT_EQ(nuevo(orden_, "lateral_izquierdo", "40", "60", "leve").status, 200);
  const PuntoInspeccion p = pines(orden_).front();
  const std::string editar = url(orden_, "inspeccion/punto/" + p.id.get().str() + "/editar/");

  // The text is trimmed first and then cut. Cutting to 200 first would count the two leading
  // blanks and leave 198 letters, not the 200 expected.
  http::Response r = post(editar, {{"descripcion", "  " + std::string(210, 'a') + "  "},
                                   {"severidad", "grave"},
                                   {"vista", "lateral_izquierdo"},
                                   {"estilo", "volumen"}});
  ASSERT_EQ(r.status, 200) << r.body;
  PuntoInspeccion leido = pines(orden_).front();
  EXPECT_EQ(leido.descripcion.get(), std::string(200, 'a'));
  EXPECT_EQ(leido.severidad.get(), "grave");
  // The view and the style travel with the form, so the section comes back on the drawing the user
  // was looking at and not on the defaults.
  EXPECT_EQ(contexto(r)["vista_activa"], "lateral_izquierdo");
  EXPECT_EQ(contexto(r)["estilo"], "volumen");

  // An unknown severity leaves it; a POST without a description empties it.
  ASSERT_EQ(post(editar, {{"severidad", "catastrofico"}}).status, 200);
  leido = pines(orden_).front();
  EXPECT_EQ(leido.descripcion.get(), "");
  EXPECT_EQ(leido.severidad.get(), "grave");
  // With no view in the form the section falls back to the top view, although this pin lies on the
  // left side.
  EXPECT_EQ(contexto(post(editar, {}))["vista_activa"], "superior");
}

TEST_P(Recepcion, TheDrawingFollowsStyleBodyTypeAndViewAndNoStoredValueNamesAnotherFile) {
  // taller and carroceria are the values stored in the rows and query is what the address asks
  // for; the rest is the drawing and the paint options expected from them.
  struct Caso {
    std::string taller, carroceria, query;
    std::string svg, estilo;
    bool pintura;
    int fondo;
  };
  // A valid style in the query wins over the workshop's; an invalid one falls back to the
  // workshop's, and an invalid stored one to "esquema". An unknown body type becomes "turismo" and
  // an unknown view "superior", each on its own: the last case loses its body type but keeps its
  // style and view. The "color" style takes its drawings from the inspeccion-realista folder and
  // starts on background 5, the others on 0.
  const std::vector<Caso> casos = {
      {"esquema", "turismo", "", "vel_ui/inspeccion/turismo_superior.svg", "esquema", false, 0},
      {"volumen", "suv", "vista=frontal", "vel_ui/inspeccion-volumen/suv_frontal.svg", "volumen", true, 0},
      {"volumen", "furgoneta", "vista=trasera&estilo=color", "vel_ui/inspeccion-realista/furgoneta_trasera.svg",
       "color", true, 5},
      {"color", "turismo_pequeno", "vista=lateral_derecho&estilo=../../x",
       "vel_ui/inspeccion-realista/turismo_pequeno_lateral_derecho.svg", "color", true, 5},
      {"../x", "../x", "vista=../superior&estilo=nada", "vel_ui/inspeccion/turismo_superior.svg", "esquema", false,
       0},
      {"volumen", "../../../etc/x", "vista=lateral_izquierdo",
       "vel_ui/inspeccion-volumen/turismo_lateral_izquierdo.svg", "volumen", true, 0},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.taller + " " + c.carroceria + " " + c.query);
    // Updated directly in the row, so values that are no real style can be stored for the test.
    domain::Taller::todos().filter({{"pk", uno_.id.get()}}).update({{"estilo_inspeccion", c.taller}});
    carroceria(orden_, c.carroceria);
    const http::Response r = web_->get(url(orden_, "inspeccion/?" + c.query), {.htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    const json ctx = contexto(r);
    EXPECT_EQ(ctx["svg_inspeccion"], c.svg);
    EXPECT_EQ(ctx["estilo"], c.estilo);
    EXPECT_EQ(ctx["muestra_pintura"], c.pintura);
    EXPECT_EQ(ctx["fondo_activo_idx"], c.fondo);
    // A well-formed name is not enough: the chosen drawing must exist among the static sources.
    EXPECT_TRUE(fs::is_regular_file(core::staticfiles::source_root() / "vel_ui/static" / c.svg)) << c.svg;
    EXPECT_NE(r.body.find(c.svg), std::string::npos);
  }
  // The style tables and the paints of the page.
  const json ctx = contexto(web_->get(url(orden_, "inspeccion/?estilo=volumen"), {.htmx = true}));
  EXPECT_EQ(ctx["estilo_clase"], "estilo-volumen");
  // Index 1 is not active because the request asked for "volumen".
  EXPECT_EQ(ctx["estilos_inspeccion"][1], (json{{"codigo", "color"}, {"etiqueta", "Color"}, {"sw", "#9cc0e3"},
                                                {"activo", false}}));
  EXPECT_EQ(ctx["pinturas_inspeccion"].size(), 7u);
  EXPECT_EQ(ctx["pinturas_inspeccion"][1]["filtro"], "hue-rotate(182deg) saturate(1.45) brightness(1.05)");
  EXPECT_EQ(ctx["pinturas_inspeccion"][2]["tr"], "sepia(.42) saturate(2.5) hue-rotate(-34deg) brightness(.99)");
  EXPECT_EQ(ctx["fondos_inspeccion"][5]["claro"], true);
  // Called directly with three unusable values, the function falls back for style, body type and
  // view at once.
  EXPECT_EQ(ui::_svg_inspeccion("../x", "../x", "../x"), "vel_ui/inspeccion/turismo_superior.svg");
}

TEST_P(Recepcion, ALockedOrderChangesNothingAndAnswersItsSection) {
  ASSERT_EQ(nuevo(orden_, "superior", "10", "10").status, 200);
  // Leaves known values in the order while it can still be edited, so the checks after the locked
  // posts have something to lose.
  post(url(orden_, "vehiculo/"), {{"nivel_combustible", "25"}, {"inventario_presente", "1"}, {"inventario", "gato"}});
  const std::string pid = pines(orden_).front().id.get().str();
  // Takes the states from the view's own list, so a state added there is covered as well.
  for (std::string_view e : ui::ESTADOS_OR_NO_EDITABLE) {
    SCOPED_TRACE(e);
    estado(orden_, e);
    // Read after the state has been changed, because the comparison below is about what the four
    // posts do and not about that update.
    const OrdenReparacion antes = leida(orden_);
    const PuntoInspeccion pin_antes = pines(orden_).front();
    // Every form here would have an effect on an open order. The first carries the checklist
    // marker without any code, which would empty the stored "gato".
    const std::vector<std::pair<std::string, http::MultiDict>> acciones = {
        {url(orden_, "vehiculo/"),
         {{"nivel_combustible", "88"}, {"km_entrada", "5"}, {"estado_general_vehiculo", "x"},
          {"inventario_presente", "1"}}},
        {url(orden_, "inspeccion/punto/nuevo/"), {{"vista", "superior"}, {"x", "5"}, {"y", "5"}}},
        {url(orden_, "inspeccion/punto/" + pid + "/editar/"), {{"descripcion", "x"}, {"severidad", "grave"}}},
        {url(orden_, "inspeccion/punto/" + pid + "/borrar/"), {}},
    };
    for (const auto& [destino, form] : acciones) {
      SCOPED_TRACE(destino);
      const http::Response r = post(destino, form);
      // A locked order answers as usual, with its section and the notice, so the page swaps in the
      // current data instead of showing an error.
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(contexto(r)["editable"], false);
      EXPECT_NE(r.body.find("class=\"aviso-bloqueo\""), std::string::npos);
    }
    const OrdenReparacion despues = leida(orden_);
    // An equal version means that no save took place, which also covers the fields not compared
    // one by one.
    EXPECT_EQ(despues.version_fila.get(), antes.version_fila.get());
    EXPECT_EQ(despues.nivel_combustible.get(), 25);
    EXPECT_EQ(despues.inventario_vehiculo.get(), "gato");
    ASSERT_EQ(pines(orden_).size(), 1u);
    EXPECT_EQ(pines(orden_).front().version_fila.get(), pin_antes.version_fila.get());
  }
}

TEST_P(Recepcion, TheInspectionSheetIsServedInline) {
  // Fixes the number, as the file name is built from it: 12 gives "OR-12-inspeccion.pdf".
  OrdenReparacion::todos().filter({{"pk", orden_.id.get()}}).update({{"numero", 12}});
  ASSERT_EQ(nuevo(orden_, "superior", "50", "50").status, 200);
  const http::Response r = web_->get(url(orden_, "inspeccion/pdf/"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type(), "application/pdf");
  EXPECT_EQ(r.headers.value("Content-Disposition"), "inline; filename=\"OR-12-inspeccion.pdf\"");
  // A PDF begins with this signature, so an error page sent under the same content type would not
  // pass.
  EXPECT_EQ(r.body.rfind("%PDF-", 0), 0u);
  EXPECT_EQ(web_->post(url(orden_, "inspeccion/pdf/"), {}, {.csrf = true}).status, 405);
}

TEST_P(Recepcion, AnotherWorkshopsOrderOrPinIsNotFoundAndStaysAsItWas) {
  // The foreign pin is saved directly under its own workshop's scope, since the client of this
  // test cannot create it through a screen.
  const OrdenReparacion ajena = orden_de(dos_, "2222BBB");
  PuntoInspeccion pin_ajeno;
  {
    domain::UsarTaller scope(dos_.id.get());
    pin_ajeno.taller = dos_.id.get();
    pin_ajeno.orden_reparacion = ajena.id.get();
    pin_ajeno.vista = "superior";
    pin_ajeno.x = Decimal(1);
    pin_ajeno.y = Decimal(1);
    pin_ajeno.numero = 1;
    pin_ajeno.save();
  }
  const std::string pid = pin_ajeno.id.get().str();
  for (const std::string& resto :
       {std::string("vehiculo/"), std::string("inspeccion/"), std::string("inspeccion/pdf/"),
        std::string("inspeccion/punto/nuevo/"), "inspeccion/punto/" + pid + "/editar/",
        "inspeccion/punto/" + pid + "/borrar/"}) {
    SCOPED_TRACE(resto);
    EXPECT_EQ(web_->get(url(ajena, resto), {.htmx = true}).status, 404);
    // The sheet accepts no POST whoever owns the order, so a post there would say nothing about
    // the boundary.
    if (resto != "inspeccion/pdf/") {
      // One form carries the fields of all these actions, so a 404 comes from the order being
      // foreign and not from missing data.
      EXPECT_EQ(post(url(ajena, resto), {{"nivel_combustible", "50"}, {"vista", "superior"}, {"x", "1"}, {"y", "1"},
                                         {"descripcion", "x"}})
                    .status,
                404);
    }
  }
  // Its pin through an order of ours: not found, to edit or to delete.
  EXPECT_EQ(post(url(orden_, "inspeccion/punto/" + pid + "/editar/"), {{"descripcion", "x"}}).status, 404);
  EXPECT_EQ(post(url(orden_, "inspeccion/punto/" + pid + "/borrar/"), {}).status, 404);
  // A pin of another order of the same workshop, likewise.
  const OrdenReparacion otra = orden_de(uno_, "3333CCC");
  // Workshop and session are right this time; only the order in the address is not the pin's. The
  // pin must therefore be looked up within that order.
  ASSERT_EQ(nuevo(otra, "superior", "5", "5").status, 200);
  const std::string pid_otra = pines(otra).front().id.get().str();
  EXPECT_EQ(post(url(orden_, "inspeccion/punto/" + pid_otra + "/editar/"), {{"descripcion", "x"}}).status, 404);
  EXPECT_EQ(post(url(orden_, "inspeccion/punto/" + pid_otra + "/borrar/"), {}).status, 404);

  EXPECT_EQ(pines(otra).size(), 1u);
  EXPECT_EQ(pines(otra).front().descripcion.get(), "");
  // Read by its key alone, with no filter on deletion, so a pin that had been deleted would be
  // seen as such and not merely be missing.
  const PuntoInspeccion ajeno = PuntoInspeccion::todos().get({{"pk", pin_ajeno.id.get()}});
  EXPECT_FALSE(ajeno.esta_borrado());
  EXPECT_EQ(ajeno.descripcion.get(), "");
  EXPECT_EQ(leida(ajena).nivel_combustible.get(), std::nullopt);
  EXPECT_EQ(pines(ajena).size(), 1u);
}

TEST_P(Recepcion, TheOrderPageGetsBothSectionsForTheWorkshopsStyle) {
  domain::Taller::todos().filter({{"pk", uno_.id.get()}}).update({{"estilo_inspeccion", "volumen"}});
  ASSERT_EQ(nuevo(orden_, "trasera", "20", "30").status, 200);
  // Read again after the update, as the copy in uno_ still has the earlier style.
  const domain::Taller taller = domain::Taller::todos().get({{"pk", uno_.id.get()}});
  // A request with no parameters, so the view and the style come from the defaults: the top view
  // and the workshop's own style.
  http::Request request;
  // The order itself is open, so the function would set this key to true; starting from false
  // shows that it does not overwrite what the page has decided.
  json ctx = {{"editable", false}};
  ui::anadir_contexto_recepcion(ctx, leida(orden_), taller, request);
  EXPECT_EQ(ctx["editable"], false);  // the page's own key stays
  EXPECT_EQ(ctx["vista_activa"], "superior");
  EXPECT_EQ(ctx["svg_inspeccion"], "vel_ui/inspeccion-volumen/turismo_superior.svg");
  EXPECT_EQ(ctx["muestra_pintura"], true);
  // The pin lies on the rear view: it counts in the full list but is not drawn, because the active
  // view is the top one.
  EXPECT_EQ(ctx["puntos_inspeccion"].size(), 1u);
  EXPECT_TRUE(ctx["puntos_vista"].empty());
  EXPECT_EQ(ctx["segmentos_combustible"].size(), 8u);
  EXPECT_EQ(ctx["inventario_items"].size(), 18u);
  EXPECT_EQ(ctx["recepcion"]["url_vehiculo"], url(orden_, "vehiculo/"));
  // Both fragments render from it.
  for (const char* nombre : {"vel_ui/taller/_vehiculo_or_section.html", "vel_ui/taller/_inspeccion_section.html"}) {
    // Rendered from this context alone, with an empty request, so the keys added above must be
    // enough for both sections.
    const std::string html = engine_->render(nombre, ctx, std::any()).html;
    EXPECT_NE(html.find("<section id=\"seccion-"), std::string::npos) << nombre;
  }
}

VEL_WEB_INSTANTIATE(Recepcion);

// ---------------------------------------------------------------- drawings

std::string leer(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DibujosInspeccion, EveryStyleHasEveryDrawingOnItsViewBoxAndPrintsWithFlatColours) {
  // Walks each combination of style folder, body type and view, so a new entry in any of the three
  // tables demands its drawings.
  for (const auto& [estilo, carpeta] : ui::ESTILO_FOLDER) {
    for (const auto& carroceria : domain::Carroceria::choices().items()) {
      for (const auto& v : ui::pdf::VIEWBOX_INSPECCION) {
        const fs::path p = core::staticfiles::source_root() / "vel_ui/static/vel_ui" / std::string(carpeta) /
                           (carroceria.value + "_" + std::string(v.vista) + ".svg");
        SCOPED_TRACE(p.string());
        const std::string svg = leer(p);
        ASSERT_FALSE(svg.empty());
        const auto caja = ui::pdf::viewbox_svg(svg);
        ASSERT_TRUE(caja);
        // The size inside the drawing must equal that of the table, because the width given to the
        // drawer below comes from the table's entry.
        EXPECT_EQ(caja->ancho, v.ancho_vb);
        EXPECT_EQ(caja->alto, v.alto_vb);
        // Page contents are normally compressed; with this object alive they stay readable, and
        // the searches for colour operators below can work on the text.
        ui::pdf::SinCompresionParaPruebas sin_compresion;
        ui::pdf::DocumentoPdf pdf;
        pdf.add_page();
        ASSERT_NO_THROW(ui::pdf::dibujar_svg(pdf, svg, 38, 50, v.ancho_mm()));
        // The sheet's drawer paints a gradient with the fill of the group
        // around it, black when there is none: in the coloured styles every
        // part must still print in a colour of its own.
        const std::string salida = pdf.output();
        if (estilo != "esquema") {
          // "rg" is the PDF operator that sets the fill colour, and three zeros before it mean
          // black. The "esquema" style is left out of this check.
          EXPECT_EQ(salida.find("0 0 0 rg"), std::string::npos);
        }
        // At least one fill must be set, otherwise the check above could pass on a page where
        // nothing was painted.
        EXPECT_NE(salida.find(" rg"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace uitest
