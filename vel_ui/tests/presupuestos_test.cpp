// The estimate screens through the whole pipeline on each engine: the list
// and its filters, the new estimate, the state table, the lines and photos
// of a convertible estimate and the refusals of a final one, the billing
// choice, the conversion (once, also under two submits at the same moment),
// the PDF, the roles and the workshop boundary.
#include "vel_ui/views/presupuestos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include "imagen_test_support.h"
#include "ui_test_support.h"
#include "vel_core/datetime.h"
#include "vel_core/storage/storage.h"
#include "vel_domain/services/numeracion.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
namespace it = vel::ui::imagen_test;
using core::Decimal;
using domain::Cliente;
using domain::FotoPresupuesto;
using domain::LineaDocumento;
using domain::OrdenReparacion;
using domain::Presupuesto;
using domain::Vehiculo;

// Builds the decimal from text, so that expected amounts are exact and never pass through a binary
// floating point number.
Decimal D(std::string_view s) { return Decimal::from_string(s); }

// Works with two workshops. uno_ has the staff users, a customer and a vehicle; dos_ has a full
// estimate with a line and a photo, held in the ajen* members, that uno_ must never reach. The
// static builders write rows straight through the models, so a test can start from a state or a
// position without walking through the screens that lead to it.
class Presupuestos : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip in the base SetUp only returns from the base, so this body has to stop by itself;
    // without the check it would go on to create records for an engine that is not being run.
    if (IsSkipped()) return;
    // The process id separates test processes running side by side, and the fixture's address
    // separates fixtures alive at once in one process.
    media_ = fs::temp_directory_path() / ("vel-presupuestos-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(media_);
    // The settings change before any client is made, and MEDIA_ROOT points at the folder above, so
    // uploads land where TearDown removes them.
    install_patch({{"VEL_REQUIERE_LOGIN", true}, {"MEDIA_ROOT", media_.string()}, {"MEDIA_URL", "/media/"}});
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
    mecanico_ = usuario(perfil(uno_, domain::Rol::mecanico, "600000002", "x"));
    ana_ = cliente(uno_, "Ana", "600123456");
    coche_ = vehiculo(uno_, ana_, "1234BCD", "Seat", "Ibiza");
    ajena_ = cliente(dos_, "Berta", "611222333");
    coche_ajeno_ = vehiculo(dos_, ajena_, "9999ZZZ", "Opel", "Corsa");
    ajeno_ = presupuesto(dos_, ajena_, coche_ajeno_);
    linea_ajena_ = linea(dos_, ajeno_, "Ajena", "1", "10.00");
    foto_ajena_ = foto(dos_, ajeno_, "ajena");
  }
  void TearDown() override {
    // media_ is still empty when SetUp stopped at the skip, and then there is no folder to remove.
    if (!media_.empty()) fs::remove_all(media_);
    UiWeb::TearDown();
  }

  // Each call gives a separate client, already logged in, with the administrator of uno_ when no
  // user is passed. Clients do not share cookies, so a test that uses two of them has to obtain a
  // CSRF cookie for each. The pointer is read during the call and not kept.
  core::middleware::WebTestClient web(const core::auth::User* quien = nullptr) {
    auto c = client(aplicacion());
    c.force_login(quien ? *quien : admin_);
    return c;
  }

  static Cliente cliente(const domain::Taller& t, const std::string& nombre, const std::string& telefono) {
    // The scope object makes this the current workshop until the function returns, so it has to be
    // alive when save() runs. The builders below follow the same pattern.
    domain::UsarTaller scope(t.id.get());
    Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.apellidos = "Pérez";
    c.telefono = telefono;
    c.save();
    return c;
  }

  static Vehiculo vehiculo(const domain::Taller& t, const Cliente& c, const std::string& matricula,
                           const std::string& marca = "Renault", const std::string& modelo = "Clio") {
    domain::UsarTaller scope(t.id.get());
    Vehiculo v;
    v.taller = t.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.marca = marca;
    v.modelo = modelo;
    v.save();
    return v;
  }

  // Stores the estimate in whatever state is asked for, without consulting the table of allowed
  // changes. Each call makes a new row, so tests get as many independent estimates as they need.
  static Presupuesto presupuesto(const domain::Taller& t, const Cliente& c, const Vehiculo& v,
                                 std::string_view estado = "borrador") {
    domain::UsarTaller scope(t.id.get());
    Presupuesto p;
    p.taller = t.id.get();
    p.cliente = c.id.get();
    p.vehiculo = v.id.get();
    p.estado = std::string(estado);
    p.descripcion = "Revisión de frenos";
    // The service both picks the number and saves, so there is no separate save(). Numbers run per
    // workshop from 1: the estimate of dos_ made in SetUp does not move the first one of uno_ away
    // from 1.
    domain::services::asignar_numero_y_guardar(p);
    return p;
  }

  // The position is taken as given and not worked out from the lines already there, so a test with
  // several lines passes 1, 2, 3 itself.
  static LineaDocumento linea(const domain::Taller& t, const Presupuesto& p, const std::string& descripcion,
                              std::string_view cantidad, std::string_view precio, std::int64_t posicion = 1) {
    domain::UsarTaller scope(t.id.get());
    LineaDocumento l;
    l.taller = t.id.get();
    l.presupuesto = p.id.get();
    l.descripcion = descripcion;
    l.cantidad = D(cantidad);
    l.precio_unitario = D(precio);
    l.orden = posicion;
    l.save();
    return l;
  }

  // Writes only the row. No file is put under that name, so it suits tests that count or delete
  // photos but not those that open the image.
  static FotoPresupuesto foto(const domain::Taller& t, const Presupuesto& p, const std::string& nombre) {
    domain::UsarTaller scope(t.id.get());
    FotoPresupuesto f;
    f.taller = t.id.get();
    f.presupuesto = p.id.get();
    f.imagen = "presupuestos/fotos/2026/01/" + nombre + ".jpg";
    f.orden = 1;
    f.save();
    return f;
  }

  // Reads by primary key with no filter on borrado_en, so a tombstoned row still comes back. The
  // deletion checks depend on that: they reload the row and ask esta_borrado().
  static Presupuesto recargar(const Presupuesto& p) { return Presupuesto::todos().get({{"pk", p.id.get()}}); }
  static LineaDocumento recargar(const LineaDocumento& l) { return LineaDocumento::todos().get({{"pk", l.id.get()}}); }
  static FotoPresupuesto recargar(const FotoPresupuesto& f) { return FotoPresupuesto::todos().get({{"pk", f.id.get()}}); }
  // Changes a freshly loaded copy, so the caller's object keeps its old estado and must be
  // reloaded to see the new one. It goes around the state action and leaves orden_generada
  // untouched.
  static void fijar_estado(const Presupuesto& p, std::string_view estado) {
    Presupuesto r = recargar(p);
    r.estado = std::string(estado);
    r.save();
  }
  // campo names the owner column, "presupuesto" or "orden_reparacion", so one query serves the
  // lines of an estimate and those of an order. Creation time settles the order of lines that
  // share a position.
  static std::vector<LineaDocumento> vivas(std::string_view campo, const core::Uuid& id) {
    return LineaDocumento::todos()
        .filter({{std::string(campo), id}, {"borrado_en__isnull", true}})
        .order_by({"orden", "creado_en"})
        .all();
  }
  static std::vector<LineaDocumento> vivas(const Presupuesto& p) { return vivas("presupuesto", p.id.get()); }
  static std::vector<FotoPresupuesto> fotos_vivas(const Presupuesto& p) {
    return FotoPresupuesto::todos()
        .filter({{"presupuesto", p.id.get()}, {"borrado_en__isnull", true}})
        .order_by({"orden", "creado_en"})
        .all();
  }
  std::int64_t ordenes_de_uno() const { return OrdenReparacion::todos().filter({{"taller", uno_.id.get()}}).count(); }

  static std::string base(const Presupuesto& p) { return "/presupuestos/" + p.id.get().str() + "/"; }
  static std::string de_linea(const Presupuesto& p, const LineaDocumento& l, const std::string& accion) {
    return base(p) + "linea/" + l.id.get().str() + "/" + accion + "/";
  }
  // Sends the request as the page's htmx controls do, with the CSRF token. The line and photo
  // addresses answer this with a 200 and a fragment, while the plain forms, such as the state
  // action, are posted without htmx and answer with a redirect.
  static http::Response post(core::middleware::WebTestClient& c, const std::string& url, http::MultiDict form = {}) {
    return c.post(url, std::move(form), {.csrf = true, .htmx = true});
  }
  static http::Response subir(core::middleware::WebTestClient& c, const Presupuesto& p, const std::string& bytes,
                              const std::string& descripcion = "") {
    // The file name and the type are the same whatever the bytes are. A test can therefore send
    // something that is no image under an image's label, and can check that the stored name does
    // not come from the sent one.
    const http::MultipartBody m =
        http::encode_multipart({{"descripcion", descripcion}}, {{"imagen", "IMG_0001.jpg", "image/jpeg", bytes}});
    return c.request("POST", base(p) + "foto/subir/", m.body, m.content_type, {.csrf = true, .htmx = true});
  }

  fs::path media_;
  domain::Taller uno_, dos_;
  core::auth::User admin_, mecanico_;
  Cliente ana_, ajena_;
  Vehiculo coche_, coche_ajeno_;
  Presupuesto ajeno_;
  LineaDocumento linea_ajena_;
  FotoPresupuesto foto_ajena_;
};

// The number may arrive in the context as text or as an integer; both are brought to an integer so
// that the lists can be compared.
std::vector<std::int64_t> numeros(const json& filas) {
  std::vector<std::int64_t> out;
  for (const json& f : filas)
    out.push_back(f["numero"].is_string() ? std::stoll(f["numero"].get<std::string>()) : f["numero"].get<std::int64_t>());
  return out;
}

// ---------------------------------------------------------------- list

TEST_P(Presupuestos, ListShowsNewestDateFirstThenHighestNumberAndFilters) {
  // The four estimates take the numbers 1 to 4 in this order, and the expected lists below are
  // written with those numbers. The first two are needed only for their place in the list.
  const Presupuesto p1 = presupuesto(uno_, ana_, coche_, "borrador");
  const Presupuesto p2 = presupuesto(uno_, ana_, coche_, "enviado");
  Presupuesto p3 = presupuesto(uno_, ana_, coche_, "enviado");
  Presupuesto p4 = presupuesto(uno_, ana_, coche_, "rechazado");
  {
    domain::UsarTaller scope(uno_.id.get());
    // An older date goes after the others whatever its number.
    p3.fecha = core::today_local().add_days(-3);
    p3.save();
    p4.importado_de = "piloto";
    p4.save();
    // This one would be number 5. It is tombstoned, so its absence from every expected list shows
    // that deleted estimates stay out.
    Presupuesto borrado = presupuesto(uno_, ana_, coche_);
    borrado.soft_delete();
  }
  auto c = web();
  // With no filter, 4, 2 and 1 share today's date and go by falling number, and 3 comes last
  // because its date is three days older. "convertida" is not a state of an estimate and "raro" is
  // not an origin, so both are ignored and give the full list instead of an empty one.
  const struct {
    std::string query;
    std::vector<std::int64_t> esperados;
  } casos[] = {
      {"", {4, 2, 1, 3}},
      {"?estado=enviado", {2, 3}},
      {"?estado=convertida", {4, 2, 1, 3}},
      {"?importado=importados", {4}},
      {"?importado=nativos&estado=enviado", {2, 3}},
      {"?importado=raro", {4, 2, 1, 3}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.query);
    const http::Response r = c.get("/presupuestos/" + caso.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/presupuestos_list.html");
    EXPECT_EQ(numeros(contexto(r)["presupuestos"]), caso.esperados);
  }
  const json ctx = contexto(c.get("/presupuestos/?estado=enviado&importado=nativos"));
  EXPECT_EQ(ctx["filtro_estado"], "enviado");
  EXPECT_EQ(ctx["filtro_importado"], "nativos");
  // The active filters are written back as a query string that ends in "&", so another parameter
  // can be appended to it directly.
  EXPECT_EQ(ctx["qs_extra"], "estado=enviado&importado=nativos&");
  // The seven are borrador, enviado, aceptado, pendiente_pieza, pendiente_contactar, rechazado and
  // convertido.
  EXPECT_EQ(ctx["estados"].size(), 7u);
  const json fila = ctx["presupuestos"][0];
  EXPECT_EQ(fila["cliente"]["nombre_completo"], "Ana Pérez");
  EXPECT_EQ(fila["vehiculo"]["matricula"], "1234BCD");
  EXPECT_EQ(fila["estado_label"], "Enviado");
  (void)p1, (void)p2;
}

// ---------------------------------------------------------------- new estimate

TEST_P(Presupuestos, NewEstimatePreselectsThePickedVehicleAndNumbersTheEstimate) {
  auto c = web();
  const std::string url = "/clientes/" + ana_.id.get().str() + "/presupuesto/nuevo/";
  http::Response r = c.get(url + "?vehiculo=" + coche_.id.get().str());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/presupuesto_form.html");
  json ctx = contexto(r);
  EXPECT_TRUE(ctx["tiene_vehiculos"].get<bool>());
  EXPECT_EQ(ctx["cliente"]["nombre_completo"], "Ana Pérez");
  // The form's fields come as a list, so the vehicle is searched for by name. Without this flag
  // the loop would pass unnoticed if the field were absent.
  bool visto = false;
  for (const json& f : ctx["form"]["fields"]) {
    if (f["name"] != "vehiculo") continue;
    visto = true;
    EXPECT_EQ(f["value"], coche_.id.get().str());
  }
  EXPECT_TRUE(visto);
  // A malformed id in the address only loses the preselection; the empty form is still shown.
  EXPECT_EQ(c.get(url + "?vehiculo=no-es-un-uuid").status, 200);

  // Another customer's vehicle and malformed values are refused by the
  // form, which shows again; nothing is stored.
  const std::string nul("\0", 1);
  // The 31st of February has a proper date shape but no such day exists. The NUL is built with an
  // explicit length, because a plain literal would end at it and give an empty string.
  const http::MultiDict malos[] = {
      {{"vehiculo", coche_ajeno_.id.get().str()}, {"descripcion", "x"}},
      {{"vehiculo", "no-es-un-uuid"}},
      {{"descripcion", "sin vehículo"}},
      {{"vehiculo", coche_.id.get().str()}, {"fecha_validez", "31/02/2027"}},
      {{"vehiculo", coche_.id.get().str()}, {"notas", "Nota" + nul}},
  };
  for (const http::MultiDict& malo : malos) {
    r = c.post(url, malo, {.csrf = true});
    // Here 200 means refusal, since the form is shown again; a stored estimate answers with a 302.
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/presupuesto_form.html");
  }
  EXPECT_EQ(Presupuesto::todos().filter({{"taller", uno_.id.get()}}).count(), 0);

  r = c.post(url,
             {{"vehiculo", coche_.id.get().str()},
              {"descripcion", "Cambio de pastillas"},
              {"fecha_validez", "2027-01-31"},
              {"notas", ""}},
             {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  // The workshop alone is enough to find the estimate, because the refused posts stored none.
  const Presupuesto p = Presupuesto::todos().get({{"taller", uno_.id.get()}});
  EXPECT_EQ(r.headers.value("Location"), base(p));
  // The number is 1 although dos_ already has an estimate, and the refused posts have used up no
  // number.
  EXPECT_EQ(p.numero.get(), 1);
  EXPECT_EQ(p.estado.get(), "borrador");
  EXPECT_EQ(p.cliente.get(), ana_.id.get());
  EXPECT_EQ(p.descripcion.get(), "Cambio de pastillas");
  EXPECT_EQ(p.fecha_validez.get()->iso(), "2027-01-31");

  // A customer without vehicles is asked for one first.
  const Cliente sin = cliente(uno_, "Carla", "");
  const std::string url_sin = "/clientes/" + sin.id.get().str() + "/presupuesto/nuevo/";
  ctx = contexto(c.get(url_sin));
  EXPECT_FALSE(ctx["tiene_vehiculos"].get<bool>());
  // Posting without a vehicle also shows the page again, and the count below stays at the one
  // estimate stored before.
  EXPECT_EQ(c.post(url_sin, {{"descripcion", "x"}}, {.csrf = true}).status, 200);
  EXPECT_EQ(Presupuesto::todos().filter({{"taller", uno_.id.get()}}).count(), 1);
}

// ---------------------------------------------------------------- states

TEST_P(Presupuestos, StateActionsFollowTheTableAndIgnoreEverythingElse) {
  // Each row is the starting state, the posted action and the state expected after it. Where the
  // first and the last are equal the action has to be ignored: aceptar works from enviado but not
  // from borrador, convertir is not a state action, names are case sensitive, and rechazado and
  // convertido let nothing out.
  const struct {
    std::string_view desde, accion, hasta;
  } casos[] = {
      {"borrador", "enviar", "enviado"},
      {"borrador", "aceptar", "borrador"},
      {"enviado", "aceptar", "aceptado"},
      {"enviado", "enviar", "enviado"},
      {"aceptado", "enviar", "aceptado"},
      {"borrador", "rechazar", "rechazado"},
      {"pendiente_pieza", "rechazar", "rechazado"},
      {"aceptado", "pendiente_pieza", "pendiente_pieza"},
      {"pendiente_pieza", "pendiente_contactar", "pendiente_contactar"},
      {"pendiente_contactar", "aceptar", "pendiente_contactar"},
      {"borrador", "convertir", "borrador"},
      {"borrador", "", "borrador"},
      {"borrador", "ENVIAR", "borrador"},
      {"rechazado", "enviar", "rechazado"},
      {"rechazado", "pendiente_pieza", "rechazado"},
      {"convertido", "rechazar", "convertido"},
  };
  auto c = web();
  for (const auto& caso : casos) {
    SCOPED_TRACE(std::string(caso.desde) + " + " + std::string(caso.accion));
    const Presupuesto p = presupuesto(uno_, ana_, coche_, caso.desde);
    const http::Response r = c.post(base(p) + "estado/", {{"accion", std::string(caso.accion)}}, {.csrf = true});
    // An ignored action redirects to the estimate exactly as an accepted one does, so the answer
    // cannot tell them apart and the row has to be reloaded.
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.headers.value("Location"), base(p));
    EXPECT_EQ(recargar(p).estado.get(), caso.hasta);
  }
  // A GET changes nothing; enviar then aceptar gives aceptado.
  const Presupuesto p = presupuesto(uno_, ana_, coche_);
  // The action travels in the query here, which shows that the view does not take it from a GET.
  EXPECT_EQ(c.get(base(p) + "estado/?accion=enviar").status, 302);
  EXPECT_EQ(recargar(p).estado.get(), "borrador");
  c.post(base(p) + "estado/", {{"accion", "enviar"}}, {.csrf = true});
  c.post(base(p) + "estado/", {{"accion", "aceptar"}}, {.csrf = true});
  EXPECT_EQ(recargar(p).estado.get(), "aceptado");
}

// Checks the page against the state table tested above: an action the table would ignore should
// not be offered as a button. The lists are compared with their order, so moving a button also
// breaks this test.
TEST_P(Presupuestos, PageOffersTheActionsOfItsState) {
  auto c = web();
  const struct {
    std::string_view estado;
    std::vector<std::string> acciones;
    bool convertir;
  } casos[] = {
      {"borrador", {"enviar", "pendiente_pieza", "pendiente_contactar", "rechazar"}, true},
      {"enviado", {"aceptar", "pendiente_pieza", "pendiente_contactar", "rechazar"}, true},
      {"pendiente_pieza", {"pendiente_contactar", "rechazar"}, true},
      {"rechazado", {}, false},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.estado);
    const Presupuesto p = presupuesto(uno_, ana_, coche_, caso.estado);
    const http::Response r = c.get(base(p));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/presupuesto_detail.html");
    const json ctx = contexto(r);
    std::vector<std::string> acciones;
    for (const json& a : ctx["acciones_estado"]) acciones.push_back(a["accion"]);
    EXPECT_EQ(acciones, caso.acciones);
    EXPECT_EQ(ctx["puede_convertir"].get<bool>(), caso.convertir);
    // For an administrator, editing and converting go together: both are open until the estimate
    // is final.
    EXPECT_EQ(ctx["editable"].get<bool>(), caso.convertir);
  }
}

// ---------------------------------------------------------------- lines

TEST_P(Presupuestos, LinesAreAddedEditedAndDeletedWithTheOrderRules) {
  const Presupuesto p = presupuesto(uno_, ana_, coche_);
  auto c = web();
  // The blanks around the description are trimmed, the decimal comma is read as 12.50, and the
  // unknown type falls back to recambio.
  http::Response r = post(c, base(p) + "linea/nueva/",
                          {{"descripcion", "  Pastillas  "}, {"cantidad", "2"}, {"precio_unitario", "12,50"},
                           {"tipo", "raro"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_presupuesto_lineas.html");
  // A price that is not a number does not stop the line from being added; it is stored as 0.00.
  post(c, base(p) + "linea/nueva/", {{"descripcion", "Mano de obra"}, {"tipo", "mano_obra"}, {"precio_unitario", "x"}});
  // A description of blanks adds no line, yet the answer is still the lines fragment. Its context
  // is the one read for the totals below.
  r = post(c, base(p) + "linea/nueva/", {{"descripcion", "   "}});
  std::vector<LineaDocumento> l = vivas(p);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].descripcion.get(), "Pastillas");
  EXPECT_EQ(l[0].tipo.get(), "recambio");
  EXPECT_EQ(l[0].cantidad.get(), D("2.000"));
  EXPECT_EQ(l[0].precio_unitario.get(), D("12.50"));
  EXPECT_EQ(l[0].tipo_iva.get(), D("21.00"));
  EXPECT_EQ(l[1].orden.get(), 2);
  EXPECT_EQ(l[1].precio_unitario.get(), D("0.00"));
  const json ctx = contexto(r);
  // Only the first line counts, since the second costs 0.00: 2 x 12.50 = 25.00, plus 21 % VAT of
  // 5.25, gives 30.25.
  EXPECT_EQ(ctx["totales"]["base"], "25.00");
  EXPECT_EQ(ctx["totales"]["total"], "30.25");
  EXPECT_NE(ctx["wa_presupuesto_url"], nullptr);

  // Edit: GET opens the row; an empty description keeps it open and saves
  // nothing; empty numbers keep their values.
  r = c.get(de_linea(p, l[0], "editar"), {.htmx = true});
  EXPECT_EQ(contexto(r)["editando"]["id"], l[0].id.get().str());
  // The 99 is a valid price, but it must be dropped together with the rest because the description
  // is empty. A partial save would show in the reload below.
  r = post(c, de_linea(p, l[0], "editar"), {{"descripcion", ""}, {"precio_unitario", "99"}});
  EXPECT_EQ(contexto(r)["editando"]["id"], l[0].id.get().str());
  EXPECT_EQ(recargar(l[0]).precio_unitario.get(), D("12.50"));
  r = post(c, de_linea(p, l[0], "editar"), {{"descripcion", "Pastillas delanteras"}, {"precio_unitario", ""}, {"cantidad", "1"}});
  // No row is open any more, which is how the fragment shows that the edit was accepted.
  EXPECT_EQ(contexto(r)["editando"], nullptr);
  EXPECT_EQ(recargar(l[0]).descripcion.get(), "Pastillas delanteras");
  EXPECT_EQ(recargar(l[0]).precio_unitario.get(), D("12.50"));
  EXPECT_EQ(recargar(l[0]).cantidad.get(), D("1.000"));

  // A GET on the delete address changes nothing; a POST tombstones; the
  // next line takes the position after the highest live one.
  EXPECT_EQ(c.get(de_linea(p, l[1], "borrar"), {.htmx = true}).status, 200);
  EXPECT_FALSE(recargar(l[1]).esta_borrado());
  post(c, de_linea(p, l[1], "borrar"));
  EXPECT_TRUE(recargar(l[1]).esta_borrado());
  EXPECT_EQ(post(c, de_linea(p, l[1], "borrar")).status, 404);  // no longer a live line
  post(c, base(p) + "linea/nueva/", {{"descripcion", "Líquido de frenos"}});
  // The remaining live line is at 1, so the new one gets 1 + 1 = 2, the position the deleted line
  // had.
  EXPECT_EQ(vivas(p).back().orden.get(), 2);

  // A line of another estimate of the same workshop is not this one's.
  const Presupuesto otro = presupuesto(uno_, ana_, coche_);
  EXPECT_EQ(post(c, de_linea(otro, l[0], "editar"), {{"descripcion", "x"}}).status, 404);
  EXPECT_EQ(post(c, de_linea(otro, l[0], "borrar")).status, 404);
  EXPECT_FALSE(recargar(l[0]).esta_borrado());
}

// The line screens remove NUL characters and keep the rest of the text, unlike the new estimate
// form, which refuses a note that contains one.
TEST_P(Presupuestos, PostedLineTextsLoseTheirNulCharacters) {
  const Presupuesto p = presupuesto(uno_, ana_, coche_);
  auto c = web();
  const std::string nul("\0", 1);
  ASSERT_EQ(post(c, base(p) + "linea/nueva/", {{"descripcion", "Tuer" + nul + "cas"}}).status, 200);
  // Once the NULs are gone only a blank is left, which counts as an empty description. The answer
  // is 200, but no second line appears.
  ASSERT_EQ(post(c, base(p) + "linea/nueva/", {{"descripcion", nul + " " + nul}}).status, 200);
  ASSERT_EQ(vivas(p).size(), 1u);
  EXPECT_EQ(vivas(p)[0].descripcion.get(), "Tuercas");
  ASSERT_EQ(post(c, de_linea(p, vivas(p)[0], "editar"), {{"descripcion", "Arandel" + nul + "as"}}).status, 200);
  EXPECT_EQ(vivas(p)[0].descripcion.get(), "Arandelas");
}

// ---------------------------------------------------------------- photos

TEST_P(Presupuestos, PhotosAreStoredUnderNamesOfTheirOwnAndBadFilesReported) {
  const Presupuesto p = presupuesto(uno_, ana_, coche_);
  auto c = web();
  http::Response r = subir(c, p, it::jpeg(it::plano(800, 600, {200, 30, 30})), "Disco rayado");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_presupuesto_fotos.html");
  EXPECT_EQ(contexto(r)["error"], nullptr);
  // A second upload under the same sent file name, to show that the two stored names differ and
  // that the position goes from 1 to 2.
  subir(c, p, it::jpeg(it::plano(80, 60, {30, 30, 200})));
  std::vector<FotoPresupuesto> fotos = fotos_vivas(p);
  ASSERT_EQ(fotos.size(), 2u);
  EXPECT_EQ(fotos[0].orden.get(), 1);
  EXPECT_EQ(fotos[1].orden.get(), 2);
  EXPECT_EQ(fotos[0].descripcion.get(), "Disco rayado");
  const core::Date hoy = core::today_local();
  char carpeta[40];
  // Photos are filed by year and month of the local date, the month with two digits, for example
  // presupuestos/fotos/2026/01/.
  std::snprintf(carpeta, sizeof carpeta, "presupuestos/fotos/%04d/%02d/", hoy.year(), hoy.month());
  for (const FotoPresupuesto& f : fotos) {
    const std::string& nombre = f.imagen.get();
    // The 36 characters after the folder are 32 hexadecimal digits plus ".jpg". This is an
    // assertion that stops the test because the cuts below rely on that length.
    ASSERT_EQ(nombre.size(), std::string(carpeta).size() + 36) << nombre;
    EXPECT_EQ(nombre.rfind(carpeta, 0), 0u) << nombre;
    EXPECT_EQ(nombre.substr(nombre.size() - 4), ".jpg");
    EXPECT_EQ(nombre.substr(std::string(carpeta).size(), 32).find_first_not_of("0123456789abcdef"), std::string::npos);
    // The name kept in the row must lead to a file with content in the storage, not merely look
    // right.
    EXPECT_FALSE(core::storage::default_storage()->open(nombre).empty());
  }
  EXPECT_NE(fotos[0].imagen.get(), fotos[1].imagen.get());

  // The bytes are sent as image/jpeg under a .jpg name, so the refusal has to come from the
  // content. The error is shown in the fragment and no row is added.
  r = subir(c, p, "%PDF-1.4 no soy una foto");
  EXPECT_EQ(contexto(r)["error"], "No se pudo procesar la imagen. Prueba con otro archivo.");
  EXPECT_EQ(fotos_vivas(p).size(), 2u);

  EXPECT_EQ(c.get(base(p) + "foto/" + fotos[0].id.get().str() + "/borrar/", {.htmx = true}).status, 200);
  EXPECT_FALSE(recargar(fotos[0]).esta_borrado());
  r = post(c, base(p) + "foto/" + fotos[0].id.get().str() + "/borrar/");
  EXPECT_TRUE(recargar(fotos[0]).esta_borrado());
  // The fragment returned by the deletion already leaves the photo out, so only the second upload
  // is listed.
  EXPECT_EQ(contexto(r)["fotos"].size(), 1u);
}

// ---------------------------------------------------------------- final estimates

TEST_P(Presupuestos, AFinalEstimateRefusesEveryChangeSilently) {
  // In both final states, each change is tried through its own address. The answers are the usual
  // 200 or 302, so the proof lies in the rows compared at the end.
  for (std::string_view estado : {"rechazado", "convertido"}) {
    SCOPED_TRACE(estado);
    Cliente empresa = cliente(uno_, "Empresa", "600999888");
    {
      domain::UsarTaller scope(uno_.id.get());
      // The customer has full company data, so when the billing choice is refused below the reason
      // can only be the state.
      empresa.razon_social_facturacion = "Talleres SL";
      empresa.nif_facturacion = "B12345678";
      empresa.save();
    }
    // The first three letters of the state give a different plate in each pass, 1111rec and
    // 1111con.
    const Vehiculo v = vehiculo(uno_, empresa, "1111" + std::string(estado.substr(0, 3)));
    const Presupuesto p = presupuesto(uno_, empresa, v, "pendiente_pieza");
    const LineaDocumento l = linea(uno_, p, "Filtro", "1", "10.00");
    const FotoPresupuesto f = foto(uno_, p, "previa");
    auto c = web();
    // The refusal can be reached through the screen. The conversion screen would also leave a link
    // to an order, and a second conversion then leads to that order; without the link it has to
    // return to the estimate, which is what is checked below.
    if (estado == "rechazado") {
      ASSERT_EQ(c.post(base(p) + "estado/", {{"accion", "rechazar"}}, {.csrf = true}).status, 302);
    } else {
      fijar_estado(p, estado);  // converted elsewhere (the portal, an import) without an order link
    }
    ASSERT_EQ(recargar(p).estado.get(), estado);
    // Taken before the attempts, so the comparison at the end does not depend on what an earlier
    // pass has left.
    const std::int64_t ordenes = ordenes_de_uno();

    EXPECT_EQ(post(c, base(p) + "linea/nueva/", {{"descripcion", "Nueva"}}).status, 200);
    http::Response r = post(c, de_linea(p, l, "editar"), {{"descripcion", "Cambiada"}});
    // Even right after an edit was posted no row is open, so the page never offers a form for a
    // final estimate.
    EXPECT_EQ(contexto(r)["editando"], nullptr);
    EXPECT_FALSE(contexto(r)["editable"].get<bool>());
    EXPECT_EQ(c.get(de_linea(p, l, "editar"), {.htmx = true}).status, 200);
    post(c, de_linea(p, l, "borrar"));
    EXPECT_EQ(subir(c, p, it::jpeg(it::plano(40, 30, {1, 2, 3}))).status, 200);
    post(c, base(p) + "foto/" + f.id.get().str() + "/borrar/");
    r = c.post(base(p) + "facturacion/", {{"accion", "empresa"}}, {.csrf = true});
    EXPECT_EQ(r.status, 302);
    r = c.post(base(p) + "convertir/", {}, {.csrf = true});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.value("Location"), base(p));

    const Presupuesto ahora = recargar(p);
    EXPECT_EQ(ahora.estado.get(), estado);
    EXPECT_FALSE(ahora.facturar_como_empresa.get());
    EXPECT_FALSE(ahora.orden_generada.has_value());
    // One line named Filtro proves three refusals at once: nothing was added, the text did not
    // change and the line was not deleted. The photo count below does the same for uploading and
    // deleting.
    ASSERT_EQ(vivas(p).size(), 1u);
    EXPECT_EQ(vivas(p)[0].descripcion.get(), "Filtro");
    ASSERT_EQ(fotos_vivas(p).size(), 1u);
    EXPECT_EQ(ordenes_de_uno(), ordenes);
    const json ctx = contexto(c.get(base(p)));
    EXPECT_FALSE(ctx["puede_elegir_facturacion"].get<bool>());
    EXPECT_TRUE(ctx["acciones_estado"].empty());
  }
}

// ---------------------------------------------------------------- billing choice

TEST_P(Presupuestos, TheBillingChoiceNeedsTheCustomersCompanyData) {
  // Both the company name and the tax number are needed, and a name made of blanks counts as
  // missing.
  const struct {
    std::string razon, nif;
    bool cambia;
  } casos[] = {
      {"Talleres SL", "B12345678", true},
      {"Talleres SL", "", false},
      {"", "B12345678", false},
      {"   ", "B12345678", false},
  };
  auto c = web();
  int i = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.razon + "/" + caso.nif);
    Cliente cl = cliente(uno_, "Cliente" + std::to_string(i), "");
    {
      domain::UsarTaller scope(uno_.id.get());
      cl.razon_social_facturacion = caso.razon;
      cl.nif_facturacion = caso.nif;
      cl.save();
    }
    // The letter moves on with each case, 2000AAA, 2000AAB and so on, so the vehicles have
    // different plates.
    const Presupuesto p = presupuesto(uno_, cl, vehiculo(uno_, cl, "2000AA" + std::string(1, char('A' + i++))));
    EXPECT_EQ(contexto(c.get(base(p)))["puede_elegir_facturacion"].get<bool>(), caso.cambia);
    const std::int64_t version = recargar(p).version_fila.get();
    http::Response r = c.post(base(p) + "facturacion/", {{"accion", "empresa"}}, {.csrf = true});
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.value("Location"), base(p));
    EXPECT_EQ(recargar(p).facturar_como_empresa.get(), caso.cambia);
    // The row version must grow when the choice is stored and stay the same when it is refused, so
    // a refusal may not save the row at all, not even with equal values.
    EXPECT_EQ(recargar(p).version_fila.get() > version, caso.cambia);
    EXPECT_EQ(contexto(c.get(base(p)))["presupuesto"]["facturar_empresa"].get<bool>(), caso.cambia);
    EXPECT_EQ(c.get(base(p) + "facturacion/?accion=particular").status, 302);
    EXPECT_EQ(recargar(p).facturar_como_empresa.get(), caso.cambia);
    // Any action other than empresa goes back to billing the person. In the first case this undoes
    // a real choice; in the others the value was already false.
    c.post(base(p) + "facturacion/", {{"accion", "cualquiera"}}, {.csrf = true});
    EXPECT_FALSE(recargar(p).facturar_como_empresa.get());
  }
}

// ---------------------------------------------------------------- conversion

TEST_P(Presupuestos, ConversionCopiesTheLiveLinesIntoRowsOfTheirOwnOnce) {
  const Presupuesto p = presupuesto(uno_, ana_, coche_, "aceptado");
  LineaDocumento a = linea(uno_, p, "Pastillas", "2", "30.00", 1);
  const LineaDocumento borrada = linea(uno_, p, "Borrada", "1", "99.00", 2);
  LineaDocumento b = linea(uno_, p, "Mano de obra", "1.5", "40.00", 3);
  {
    domain::UsarTaller scope(uno_.id.get());
    // Discount and VAT are moved away from their usual values, so a copy that fell back to
    // defaults would be noticed. The approval is set to show that it is not carried over.
    a.aprobada = true;
    a.descuento_pct = D("10");
    a.tipo_iva = D("10");
    a.save();
    b.tipo = "mano_obra";
    b.save();
    // borrada is constant, so a temporary copy is tombstoned; it stands for the same row in the
    // database.
    LineaDocumento(borrada).soft_delete();
  }
  foto(uno_, p, "antes");
  auto c = web();
  ASSERT_EQ(c.get(base(p)).status, 200);  // the CSRF cookie
  EXPECT_EQ(c.get(base(p) + "convertir/").status, 302);  // a GET converts nothing
  EXPECT_EQ(ordenes_de_uno(), 0);

  const http::Response r = c.post(base(p) + "convertir/", {}, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  const Presupuesto convertido = recargar(p);
  EXPECT_EQ(convertido.estado.get(), "convertido");
  ASSERT_TRUE(convertido.orden_generada.has_value());
  // The order is found through the link stored on the estimate, so the checks that follow also
  // prove that the link is right.
  const OrdenReparacion o = OrdenReparacion::todos().get({{"pk", *convertido.orden_generada.get()}});
  EXPECT_EQ(r.headers.value("Location"), "/ordenes/" + o.id.get().str() + "/");
  EXPECT_EQ(o.estado.get(), "abierta");
  EXPECT_EQ(o.numero.get(), 1);
  EXPECT_EQ(o.cliente.get(), ana_.id.get());
  EXPECT_EQ(o.vehiculo.get(), coche_.id.get());
  EXPECT_EQ(o.descripcion_averia_cliente.get(), "Revisión de frenos");
  // The estimate has a photo, and the order starts with none: photos are not copied.
  EXPECT_EQ(domain::FotoOrden::todos().filter({{"orden_reparacion", o.id.get()}}).count(), 0);

  const std::vector<LineaDocumento> copias = vivas("orden_reparacion", o.id.get());
  ASSERT_EQ(copias.size(), 2u);
  // In the order of their positions, as vivas() returns the copies. The size asserted above keeps
  // the loop inside this array.
  const LineaDocumento* origen[] = {&a, &b};
  for (std::size_t i = 0; i < copias.size(); ++i) {
    SCOPED_TRACE(i);
    const LineaDocumento& copia = copias[i];
    const LineaDocumento& de = *origen[i];
    EXPECT_NE(copia.id.get(), de.id.get());
    EXPECT_FALSE(copia.presupuesto.has_value());
    // Positions are copied as they are and not renumbered: the deleted line at 2 leaves a gap, and
    // the order gets 1 and 3.
    EXPECT_EQ(copia.orden.get(), de.orden.get());
    EXPECT_EQ(copia.tipo.get(), de.tipo.get());
    EXPECT_EQ(copia.descripcion.get(), de.descripcion.get());
    EXPECT_EQ(copia.cantidad.get(), de.cantidad.get());
    EXPECT_EQ(copia.precio_unitario.get(), de.precio_unitario.get());
    EXPECT_EQ(copia.descuento_pct.get(), de.descuento_pct.get());
    EXPECT_EQ(copia.tipo_iva.get(), de.tipo_iva.get());
    // The first line was approved on the estimate, but its copy starts with no answer, neither yes
    // nor no.
    EXPECT_EQ(copia.aprobada.get(), std::nullopt);
  }

  // The order's line changes alone.
  ASSERT_EQ(c.post("/ordenes/" + o.id.get().str() + "/linea/" + copias[0].id.get().str() + "/editar/",
                   {{"descripcion", "Pastillas traseras"}}, {.csrf = true, .htmx = true})
                .status,
            200);
  // Copy and original are both reloaded: sharing one row between the two documents would change
  // the estimate's text as well.
  EXPECT_EQ(recargar(copias[0]).descripcion.get(), "Pastillas traseras");
  EXPECT_EQ(recargar(a).descripcion.get(), "Pastillas");

  // The second submit goes to the same order and creates nothing.
  const http::Response otra = c.post(base(p) + "convertir/", {}, {.csrf = true});
  // An estimate already converted is not an error. The address leads to the existing order, so a
  // double click ends on the same page as a single one.
  EXPECT_EQ(otra.headers.value("Location"), r.headers.value("Location"));
  EXPECT_EQ(ordenes_de_uno(), 1);
  EXPECT_EQ(vivas("orden_reparacion", o.id.get()).size(), 2u);
  const json ctx = contexto(c.get(base(p)));
  EXPECT_EQ(ctx["presupuesto"]["orden_generada"]["url"], "/ordenes/" + o.id.get().str() + "/");
  EXPECT_FALSE(ctx["puede_convertir"].get<bool>());
}

TEST_P(Presupuestos, TwoConversionsAtTheSameMomentMakeOneOrder) {
  const Presupuesto p = presupuesto(uno_, ana_, coche_, "aceptado");
  linea(uno_, p, "Pastillas", "1", "30.00");
  auto c1 = web();
  auto c2 = web();
  ASSERT_EQ(c1.get(base(p)).status, 200);  // the CSRF cookies
  ASSERT_EQ(c2.get(base(p)).status, 200);
  // The second request starts while the first, inside its transaction, is
  // numbering the new order, and runs in its own transaction on its own
  // connection.
  std::atomic<bool> lanzada{false};
  // Declared outside the hook on purpose. The future of std::async waits for its task when it is
  // destroyed, so one local to the hook would hold the first request until the second finished,
  // while the second may be waiting for the first one's transaction.
  std::future<http::Response> segunda;
  domain::services::detail::fijar_tras_leer_numero([&](const core::orm::Meta& meta, const core::Uuid&, std::int64_t) {
    // The label is tested first, so numbering some other kind of document does not use up the
    // flag. The atomic exchange then lets a single call launch the request, even if the second
    // request reaches this hook from its own thread.
    if (meta.label != OrdenReparacion::model_meta().label || lanzada.exchange(true)) return;
    segunda = std::async(std::launch::async, [&] { return c2.post(base(p) + "convertir/", {}, {.csrf = true}); });
    // Keeps the first transaction open for a moment, long enough for the second request to get to
    // the conversion before the first commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  const http::Response primera = c1.post(base(p) + "convertir/", {}, {.csrf = true});
  // The lambda refers to local variables of this test, so it must not stay installed after the
  // test ends.
  domain::services::detail::fijar_tras_leer_numero(nullptr);
  // Shows that the hook really ran. If it had not, there would have been no second request and
  // get() on an empty future would be undefined.
  ASSERT_TRUE(segunda.valid());
  const http::Response r2 = segunda.get();
  ASSERT_EQ(primera.status, 302) << primera.body;
  ASSERT_EQ(r2.status, 302) << r2.body;
  // Whichever request loses the race must find the order the other one made and lead to it,
  // instead of failing or making its own.
  EXPECT_EQ(r2.headers.value("Location"), primera.headers.value("Location"));
  EXPECT_EQ(ordenes_de_uno(), 1);
  EXPECT_EQ(LineaDocumento::todos().filter({{"taller", uno_.id.get()}, {"orden_reparacion__isnull", false}}).count(), 1);
}

// ---------------------------------------------------------------- PDF, WhatsApp

TEST_P(Presupuestos, PdfIsServedInlineUnderTheEstimateNumber) {
  Presupuesto p;
  {
    domain::UsarTaller scope(uno_.id.get());
    p.taller = uno_.id.get();
    // Set by hand and stored with a plain save(), without the numbering service, so that the
    // expected file name is fixed.
    p.numero = 7;
    p.cliente = ana_.id.get();
    p.vehiculo = coche_.id.get();
    p.save();
  }
  linea(uno_, p, "Aceite", "1", "45.00");
  // Reading is open to every staff member.
  const http::Response r = web(&mecanico_).get(base(p) + "pdf/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type(), "application/pdf");
  EXPECT_EQ(r.headers.value("Content-Disposition"), "inline; filename=\"P-7.pdf\"");
  EXPECT_EQ(r.body.rfind("%PDF", 0), 0u);
}

TEST_P(Presupuestos, WhatsAppLinkCarriesTheTotal) {
  const Presupuesto p = presupuesto(uno_, ana_, coche_);
  linea(uno_, p, "Pastillas", "2", "103.31");  // 206,62 + 21 % = 250,01
  auto c = web();
  json ctx = contexto(c.get(base(p)));
  const std::string url = ctx["wa_presupuesto_url"];
  // The expected link goes through the same wa_link function, so the comparison is about the
  // telephone, the wording and the amount, not about how the text is encoded. The amount is
  // written with a decimal comma.
  const std::string esperado = ui::wa_link("600123456",
                                           "Hola Ana Pérez, le enviamos el presupuesto P-" +
                                               std::to_string(p.numero.get()) +
                                               " de su Seat Ibiza (1234BCD) por 250,01€. — " +
                                               uno_.nombre_comercial.get())
                                   .value();
  EXPECT_EQ(url, esperado);
  // Without a telephone there is nobody to write to, and the context carries null instead of a
  // link.
  const Cliente sin = cliente(uno_, "Sin", "");
  const Presupuesto q = presupuesto(uno_, sin, vehiculo(uno_, sin, "3333CCC"));
  EXPECT_EQ(contexto(c.get(base(q)))["wa_presupuesto_url"], nullptr);
}

// ---------------------------------------------------------------- roles

TEST_P(Presupuestos, AMechanicReadsButChangesNothing) {
  const Presupuesto p = presupuesto(uno_, ana_, coche_);
  const LineaDocumento l = linea(uno_, p, "Filtro", "1", "10.00");
  const FotoPresupuesto f = foto(uno_, p, "previa");
  auto c = web(&mecanico_);
  for (const std::string& url : {std::string("/presupuestos/"), base(p), base(p) + "pdf/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(c.get(url).status, 200);
  }
  const json ctx = contexto(c.get(base(p)));
  EXPECT_FALSE(ctx["editable"].get<bool>());
  EXPECT_FALSE(ctx["puede_convertir"].get<bool>());
  EXPECT_FALSE(contexto(c.get("/presupuestos/"))["puede_crear"].get<bool>());
  // The ids belong to real records of the mechanic's own workshop, so the refusals below come from
  // the role and not from a record that was not found.
  const std::string lid = l.id.get().str(), fid = f.id.get().str();
  for (const std::string& url :
       {base(p) + "lineas/", base(p) + "linea/nueva/", base(p) + "linea/" + lid + "/editar/",
        base(p) + "linea/" + lid + "/borrar/", base(p) + "estado/", base(p) + "facturacion/", base(p) + "convertir/",
        base(p) + "foto/subir/", base(p) + "foto/" + fid + "/borrar/",
        "/clientes/" + ana_.id.get().str() + "/presupuesto/nuevo/"}) {
    SCOPED_TRACE(url);
    // One form carries the fields for several screens. The action is a valid one for a draft and
    // the vehicle is the customer's own, so a view that forgot the role would leave a change for
    // the checks below to find.
    EXPECT_EQ(c.post(url, {{"descripcion", "x"}, {"accion", "rechazar"}, {"vehiculo", coche_.id.get().str()}},
                     {.csrf = true})
                  .status,
              403);
  }
  EXPECT_EQ(recargar(p).estado.get(), "borrador");
  EXPECT_EQ(vivas(p).size(), 1u);
  EXPECT_FALSE(recargar(f).esta_borrado());
  EXPECT_EQ(ordenes_de_uno(), 0);
  EXPECT_EQ(Presupuesto::todos().filter({{"taller", uno_.id.get()}}).count(), 1);
}

// ---------------------------------------------------------------- workshop boundary

TEST_P(Presupuestos, AnotherWorkshopsRecordsAreNotFound) {
  // An estimate of the user's own workshop, needed as the parent in the addresses that put a
  // foreign line or photo under it.
  const Presupuesto mio = presupuesto(uno_, ana_, coche_);
  const LineaDocumento linea_mia = linea(uno_, mio, "Mía", "1", "5.00");
  auto c = web();
  ASSERT_EQ(c.get("/presupuestos/").status, 200);  // the CSRF cookie
  const std::string pk = base(ajeno_);
  const std::string lid = linea_ajena_.id.get().str(), fid = foto_ajena_.id.get().str();
  // There are two kinds of address: those where the estimate or the customer is foreign, and those
  // where the estimate is the user's own but the line or photo is not. The second kind passes a
  // check made on the estimate alone, so the child has to be looked up within its parent.
  const std::pair<std::string, std::string> rutas[] = {
      {"GET", pk},
      {"GET", pk + "pdf/"},
      {"GET", pk + "lineas/"},
      {"POST", pk + "linea/nueva/"},
      {"GET", pk + "linea/" + lid + "/editar/"},
      {"POST", pk + "linea/" + lid + "/editar/"},
      {"POST", pk + "linea/" + lid + "/borrar/"},
      {"POST", pk + "estado/"},
      {"POST", pk + "facturacion/"},
      {"POST", pk + "convertir/"},
      {"POST", pk + "foto/subir/"},
      {"POST", pk + "foto/" + fid + "/borrar/"},
      // B's line and photo under A's own estimate.
      {"POST", base(mio) + "linea/" + lid + "/editar/"},
      {"POST", base(mio) + "linea/" + lid + "/borrar/"},
      {"POST", base(mio) + "foto/" + fid + "/borrar/"},
      {"GET", "/clientes/" + ajena_.id.get().str() + "/presupuesto/nuevo/"},
      {"POST", "/clientes/" + ajena_.id.get().str() + "/presupuesto/nuevo/"},
  };
  // The values would be valid for the other workshop, so a view that looked across the boundary
  // would leave a trace in its records.
  const http::MultiDict form{{"descripcion", "x"}, {"accion", "rechazar"}, {"vehiculo", coche_ajeno_.id.get().str()}};
  for (const auto& [metodo, url] : rutas) {
    SCOPED_TRACE(metodo + " " + url);
    const http::Response r = metodo == "GET" ? c.get(url, {.htmx = true}) : c.post(url, form, {.csrf = true});
    // The answer is 404 and not 403, the same as for an id that does not exist, so it does not
    // reveal that the record is there.
    EXPECT_EQ(r.status, 404) << r.body;
  }
  // The foreign records are reloaded one by one, because a view could change them first and still
  // answer 404.
  EXPECT_EQ(recargar(ajeno_).estado.get(), "borrador");
  EXPECT_EQ(recargar(linea_ajena_).descripcion.get(), "Ajena");
  EXPECT_FALSE(recargar(foto_ajena_).esta_borrado());
  EXPECT_EQ(vivas(ajeno_).size(), 1u);
  EXPECT_EQ(Presupuesto::todos().filter({{"taller", dos_.id.get()}}).count(), 1);
  EXPECT_EQ(recargar(linea_mia).descripcion.get(), "Mía");
  // A well-formed id that matches no estimate, to compare with the foreign ones above.
  EXPECT_EQ(c.get("/presupuestos/00000000-0000-0000-0000-000000000000/").status, 404);
  // The list shows only the workshop's own estimates.
  EXPECT_EQ(numeros(contexto(c.get("/presupuestos/"))["presupuestos"]), std::vector<std::int64_t>{1});
}

// Without this the parameterised tests above would have no engine to run on and none of them would
// be executed.
VEL_WEB_INSTANTIATE(Presupuestos);

}  // namespace
}  // namespace uitest
