// The administration site through the whole pipeline, on both engines, in
// strict tenant mode with a superuser that has no profile: lists of every
// workshop's live rows, search, filters and date drill-down, changes saved
// under the record's workshop, the soft-delete action and its messages, the
// reference choices of the record's workshop, the append-only invoice,
// permissions, the staff-only sign-in and CSRF.
#include "vel_domain/admin.h"

#include <gtest/gtest.h>

#include "vel_core/auth/permission.h"
#include "vel_core/cache/database_cache.h"
#include "vel_core/context.h"
#include "vel_core/middleware/messages.h"
#include "vel_core/staticfiles/files.h"
#include "vel_core/tests/middleware_test_support.h"
#include "vel_domain/middleware.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"

namespace {

using namespace vel;
namespace http = core::http;
using domain::Cliente;
using domain::Factura;
using domain::Presupuesto;
using domain::Taller;
using domain::Vehiculo;
using nlohmann::json;

// Copies the JSON kept under "context" on the response. A response without one gives an empty
// object, so a failure message can still index the result: a missing key on that temporary reads
// as null.
json contexto(const http::Response& r) {
  const json* c = r.attributes.get<json>("context");
  return c ? *c : json::object();
}

std::vector<std::string> textos_mensajes(const json& ctx) {
  std::vector<std::string> out;
  // The default array makes a page without messages give an empty list. Each entry reads as tag
  // and text, for example "success: 1 registro(s) borrados (borrado lógico).", so a test compares
  // level and wording together.
  for (const auto& m : ctx.value("mensajes", json::array()))
    out.push_back(m["tag"].get<std::string>() + ": " + m["texto"].get<std::string>());
  return out;
}

// The first cell of each row of a list page.
std::vector<std::string> primera_columna(const json& ctx) {
  std::vector<std::string> out;
  for (const auto& f : ctx["filas"]) out.push_back(f["celdas"][0].value("texto", ""));
  // Sorted so that comparisons depend on which rows are listed and not on the page's own order.
  std::sort(out.begin(), out.end());
  return out;
}

// The fields a browser would submit from the page's change form: inputs
// with their value (check boxes only when ticked), the selected option of
// each select, the text of each textarea.
std::optional<std::string> atributo(const std::string& tag, const std::string& nombre) {
  // The leading space keeps a longer attribute name that merely ends in this one from matching. In
  // <input name="marca" value="Seat"> the pattern for name is found at 6, its 7 characters move p
  // to 13, and the next quote at 18 leaves the five letters marca.
  const std::string con = " " + nombre + "=\"";
  if (auto p = tag.find(con); p != std::string::npos) {
    p += con.size();
    return tag.substr(p, tag.find('"', p) - p);
  }
  // An attribute written without a value, such as checked, gives an empty string, while an absent
  // one gives nullopt. Callers that test only for presence rely on that difference.
  if (tag.find(" " + nombre + " ") != std::string::npos || tag.find(" " + nombre + ">") != std::string::npos)
    return std::string();
  return std::nullopt;
}

std::string sin_entidades(std::string t) {
  // The ampersand goes last. Decoded first, "&amp;lt;" would become "&lt;" and then "<", although
  // the page meant the literal text "&lt;".
  for (auto [de, a] : {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
    for (std::size_t p; (p = t.find(de)) != std::string::npos;) t.replace(p, std::string(de).size(), a);
  return t;
}

http::MultiDict campos_del_formulario(const std::string& html) {
  http::MultiDict out;
  // Reading starts at the change form, which leaves out any named control placed earlier on the
  // page. If the class is missing, find gives npos and substr throws, so the test fails instead of
  // posting an empty form.
  const std::string form = html.substr(html.find("class=\"formulario\""));
  for (std::size_t p = 0; (p = form.find('<', p)) != std::string::npos; ++p) {
    const std::string tag = form.substr(p, form.find('>', p) - p + 1);
    const auto nombre = atributo(tag, "name");
    // Closing tags and option tags carry no name and drop out here. The CSRF field is left out
    // because the posts in these tests ask the client for it through .csrf.
    if (!nombre || *nombre == "csrfmiddlewaretoken") continue;
    if (tag.starts_with("<input")) {
      if (atributo(tag, "type") == "checkbox") {
        // A box that is not ticked adds no entry at all, which is how a browser tells the server
        // that it is off.
        if (atributo(tag, "checked")) out.add(*nombre, "on");
      } else {
        out.add(*nombre, sin_entidades(atributo(tag, "value").value_or("")));
      }
    } else if (tag.starts_with("<select")) {
      // The closing tag bounds the option scan; without it the options of every later select would
      // be counted under this name. Each selected option adds its own entry, so a multiple select
      // keeps all its values.
      const std::size_t fin = form.find("</select>", p);
      for (std::size_t o = form.find("<option", p); o != std::string::npos && o < fin; o = form.find("<option", o + 1)) {
        const std::string opt = form.substr(o, form.find('>', o) - o + 1);
        if (atributo(opt, "selected")) out.add(*nombre, sin_entidades(atributo(opt, "value").value_or("")));
      }
    } else if (tag.starts_with("<textarea")) {
      // The value of a textarea is the text between its tags and not an attribute. With <textarea
      // name="n"> at p = 100 the tag is 19 characters long, so the text starts at 119.
      const std::size_t ini = p + tag.size();
      out.add(*nombre, sin_entidades(form.substr(ini, form.find("</textarea>", ini) - ini)));
    }
  }
  return out;
}

// Gives each test two workshops, a superuser and the administration site behind the full pipeline,
// on the database of the current test parameter. No test makes a workshop current, so in strict
// mode the site itself has to cope with its absence.
class Admin : public mwtest::WebDb {
 protected:
  void SetUp() override {
    WebDb::SetUp();
    // The base class may skip the test, and a skip does not leave this function by itself. Without
    // the return the tables and users below would be created without a usable database.
    if (IsSkipped()) return;
    domain::register_records();
    core::orm::create_tables(domain::domain_metas(), alias());
    // Overrides the setting for the whole process, so TearDown has to clear it or later tests
    // would run in strict mode too.
    core::context::set_tenant_strict_override(true);
    // The default cache sits in a table of the same test database, so its contents do not carry
    // over through process memory from one test to the next.
    cache_ = std::make_unique<core::cache::ScopedDefaultCache>(
        std::make_shared<core::cache::DatabaseCache>("velmora_cache", alias()));
    core::templates::EngineOptions options;
    options.search_path.push_back(core::staticfiles::source_root() / "vel_core/admin/templates");
    engine_ = std::make_shared<core::templates::Engine>(options);
    http::Routes root;
    root.include("admin/", domain::admin::urls(engine_));
    core::middleware::PipelineOptions po;
    po.tenant = domain::tenant_middleware();
    app_ = app(root, std::move(po));
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    su_ = make_user("raiz", "clave-raiz");
    su_.is_staff = true;
    su_.is_superuser = true;
    // make_user has already stored the account, and the two flags set afterwards reach the
    // database only with this second save.
    su_.save();
  }
  void TearDown() override {
    // The cache scope ends before the base class tears down the database that the cache is built
    // on. After a skipped set-up the pointer is null and the reset does nothing.
    cache_.reset();
    core::context::set_tenant_strict_override(std::nullopt);
    WebDb::TearDown();
  }

  static Taller taller(const std::string& nombre) {
    Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " S.L.";
    t.nif = "B00000001";
    t.save();
    return t;
  }
  static Cliente cliente(const Taller& t, const std::string& nombre) {
    Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.save();
    return c;
  }
  static Vehiculo vehiculo(const Taller& t, const Cliente& c, const std::string& matricula) {
    Vehiculo v;
    v.taller = t.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.save();
    return v;
  }
  // Stores an invoice together with a series of its own. Fields that are not set here, the total
  // among them, keep their defaults, which the append-only test relies on.
  static Factura factura(const Taller& t, const Cliente& c, const std::string& numero) {
    domain::Serie s;
    s.taller = t.id.get();
    // The series code takes the last digit of the full number: "F-2026-00001" gives F1 and
    // "F-2026-00002" gives F2. The invoice number within its series can therefore be 1 each time.
    s.codigo = "F" + numero.substr(numero.size() - 1);
    s.anio_ejercicio = 2026;
    s.save();
    Factura f;
    f.taller = t.id.get();
    f.serie = s.id.get();
    f.numero = 1;
    f.numero_completo = numero;
    f.cliente = c.id.get();
    f.cliente_nombre = c.nombre.get();
    f.save();
    return f;
  }

  // Signs the user in directly, without a password or the sign-in page, so tests of other pages do
  // not depend on the sign-in rules. Each call makes a separate client over the same application.
  core::middleware::WebTestClient como(const core::auth::User& u) {
    auto c = client(app_);
    c.force_login(u);
    return c;
  }
  // Creates a staff account that holds just the listed permissions, written as
  // "vel_domain.view_vehiculo". The staff flag lets it into the site, and the permissions decide
  // what it finds there.
  core::auth::User personal(const std::string& nombre, std::vector<std::string> permisos) {
    auto u = make_user(nombre, "clave");
    u.is_staff = true;
    u.save();
    for (const auto& p : permisos) core::auth::grant(u, p);
    return u;
  }
  static std::string url(const std::string& modelo, const std::string& resto = "") {
    return "/admin/vel_domain/" + modelo + "/" + resto;
  }

  std::shared_ptr<core::templates::Engine> engine_;
  std::unique_ptr<core::cache::ScopedDefaultCache> cache_;
  http::Handler app_;
  Taller uno_, dos_;
  core::auth::User su_;
};

// Every name of the site's table is a field of its entity (or a column of
// its own), every search path resolves, and no admin offers deletion.
TEST_P(Admin, TheTableNamesRealFieldsAndNoAdminDeletes) {
  const auto sitio = domain::admin::sitio_admin();
  // The fixed count keeps the loop below from passing on an empty or shortened table. It has to be
  // updated whenever an admin is added or removed.
  ASSERT_EQ(sitio->admins().size(), 33u);
  int inlines = 0;
  for (const auto& a : sitio->admins()) {
    const auto& m = *a.meta;
    for (const auto& n : a.list_display) {
      // A listed name may come from three places: the special "__str__", a column the admin
      // computes itself, or a field of the entity.
      const bool columna = std::any_of(a.columns.begin(), a.columns.end(), [&](const auto& c) { return c.name == n; });
      EXPECT_TRUE(n == "__str__" || columna || m.find(n) != nullptr) << a.name << " " << n;
    }
    for (const auto& f : a.list_filter) EXPECT_NE(m.find(f.field), nullptr) << a.name << " " << f.field;
    for (const auto& n : a.readonly_fields) EXPECT_NE(m.find(n), nullptr) << a.name << " " << n;
    for (const auto& n : a.list_select_related) EXPECT_TRUE(m.find(n) && m.find(n)->is_ref()) << a.name << " " << n;
    if (!a.date_hierarchy.empty()) {
      EXPECT_NE(m.find(a.date_hierarchy), nullptr) << a.name;
    }
    for (const auto& s : a.search_fields) {
      const core::orm::Meta* actual = &m;
      std::string resto = s;
      // Follows a search path one reference at a time. For a path such as cliente__nombre, cliente
      // must be a reference, actual moves to the entity it points at, and nombre is left over for
      // the check after the loop.
      for (std::size_t p; (p = resto.find("__")) != std::string::npos; resto = resto.substr(p + 2)) {
        const auto* f = actual->find(resto.substr(0, p));
        ASSERT_TRUE(f && f->is_ref()) << a.name << " " << s;
        actual = &f->target();
      }
      EXPECT_NE(actual->find(resto), nullptr) << a.name << " " << s;
    }
    for (const auto& in : a.inlines) {
      ++inlines;
      EXPECT_NE(in.meta->find(in.fk), nullptr) << in.name;
      for (const auto& n : in.fields) EXPECT_NE(in.meta->find(n), nullptr) << in.name << " " << n;
    }
    for (const auto& ac : a.actions) EXPECT_EQ(ac.name, "accion_borrado_logico") << a.name;
    // Comparing the two conditions checks both directions: TallerAdmin must have no action, and
    // every other admin must have at least one.
    EXPECT_EQ(a.actions.empty(), a.name == "TallerAdmin") << a.name;
  }
  EXPECT_EQ(inlines, 9);
  auto c = como(su_);
  const auto cli = cliente(uno_, "Ana");
  // Asked as the superuser, so the answer cannot come from a lacking permission, which the site
  // refuses with 403. A 404 shows that the address does not exist.
  EXPECT_EQ(c.get(url("cliente", cli.id.get().str() + "/delete/")).status, 404);
}

TEST_P(Admin, ListShowsLiveRowsOfEveryWorkshopWithSearchFiltersAndDrillDown) {
  cliente(uno_, "Ana");
  cliente(dos_, "Bea");
  auto borrado = cliente(dos_, "Carla");
  // Two rows differ from plain ones in separate ways: Carla is tombstoned and must vanish from the
  // list, while Dora is merely inactive and must stay until the filter is used.
  borrado.soft_delete();
  auto inactivo = cliente(uno_, "Dora");
  inactivo.activo = false;
  inactivo.save();
  auto c = como(su_);

  auto r = c.get(url("cliente"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(primera_columna(contexto(r)), (std::vector<std::string>{"Ana", "Bea", "Dora"}));
  // The lower-case "be" has to find Bea, so the search ignores case.
  EXPECT_EQ(primera_columna(contexto(c.get(url("cliente", "?q=be")))), (std::vector<std::string>{"Bea"}));
  EXPECT_EQ(primera_columna(contexto(c.get(url("cliente", "?activo=False")))), (std::vector<std::string>{"Dora"}));
  // A value the filter does not know is ignored, giving all three live rows and neither an error
  // nor an empty list.
  EXPECT_EQ(primera_columna(contexto(c.get(url("cliente", "?activo=nada")))).size(), 3u);

  // Date drill-down on appointments: years, then months, then days.
  for (auto [taller, fecha] : {std::pair{uno_, "2025-03-04"}, {dos_, "2026-05-06"}, {dos_, "2026-05-20"}}) {
    domain::Cita cita;
    cita.taller = taller.id.get();
    cita.fecha = *core::Date::parse_iso(fecha);
    // Each appointment gets a new client of its own workshop, because the two workshops must not
    // share references.
    cita.cliente = cliente(taller, "Cita").id.get();
    cita.save();
  }
  const json anios = contexto(c.get(url("cita")));
  // Three appointments fall in two years, so there are two links, oldest first, and index 1 is
  // 2026.
  ASSERT_EQ(anios["fechas"]["enlaces"].size(), 2u);
  EXPECT_EQ(anios["fechas"]["enlaces"][1]["texto"], "2026");
  const json meses = contexto(c.get(url("cita", "?fecha__year=2026")));
  // Both appointments of 2026 are in May: the total is 2, yet only one month link is offered.
  EXPECT_EQ(meses["total"], 2);
  ASSERT_EQ(meses["fechas"]["enlaces"].size(), 1u);
  EXPECT_EQ(meses["fechas"]["enlaces"][0]["texto"], "Mayo 2026");
  const json dias = contexto(c.get(url("cita", "?fecha__year=2026&fecha__month=5")));
  // The 6th and the 20th each get a link. Choosing the 20th in the next request narrows the list
  // to one appointment.
  EXPECT_EQ(dias["fechas"]["enlaces"].size(), 2u);
  EXPECT_EQ(contexto(c.get(url("cita", "?fecha__year=2026&fecha__month=5&fecha__day=20")))["total"], 1);
  // A year that is not a number is dropped, and the list falls back to all three appointments.
  EXPECT_EQ(contexto(c.get(url("cita", "?fecha__year=abc")))["total"], 3);

  // The supplier filter of purchase orders lists live suppliers of both workshops.
  for (auto [t, n] : {std::pair{uno_, "Recambios Uno"}, {dos_, "Recambios Dos"}}) {
    domain::Proveedor p;
    p.taller = t.id.get();
    p.nombre = n;
    p.save();
  }
  const auto pedidos = c.get(url("pedidoproveedor"));
  ASSERT_EQ(pedidos.status, 200);
  const json filtro = contexto(pedidos)["filtros"][1];
  EXPECT_EQ(filtro["titulo"], "Por proveedor");
  // One entry for each of the two suppliers plus one more. A list limited to a single workshop
  // would be shorter.
  EXPECT_EQ(filtro["opciones"].size(), 3u);
}

TEST_P(Admin, AChangeIsSavedUnderTheRecordsWorkshopInStrictMode) {
  const auto ana = cliente(uno_, "Ana");
  auto v = vehiculo(uno_, ana, "1234BBB");
  // The same plate is put in the other workshop beforehand, so the first post below tries a value
  // that is taken globally but free within the vehicle's own workshop.
  vehiculo(dos_, cliente(dos_, "Bea"), "5678CCC");
  auto c = como(su_);
  const std::string cambio = url("vehiculo", v.id.get().str() + "/change/");
  const json form = contexto(c.get(cambio));
  ASSERT_FALSE(form["campos"].empty());

  // Builds the whole form each time, varying only the plate and the client, so that a refusal can
  // be traced to one of those two.
  auto datos = [&](const std::string& matricula, const std::string& cliente_id) {
    http::MultiDict d;
    d.add("taller", uno_.id.get().str());
    d.add("cliente", cliente_id);
    d.add("matricula", matricula);
    d.add("marca", "Seat");
    d.add("combustible", "gasolina");
    d.add("origen", "escritorio");
    d.add("carroceria", "turismo");
    d.add("fuente_autocompletado", "manual");
    return d;
  };
  // Another workshop's plate is no conflict; the workshop's own live plate is.
  auto r = c.post(cambio, datos("5678CCC", ana.id.get().str()), {.csrf = true});
  // An accepted change redirects, while a refused one shows the form again with 200. The streamed
  // context matters only on failure, where it names the field at fault.
  ASSERT_EQ(r.status, 302) << contexto(r)["campos"].dump() << contexto(r)["errores"].dump();
  EXPECT_EQ(Vehiculo::todos().filter({{"pk", v.id.get()}}).get().matricula.get(), "5678CCC");
  // The row was stored with version 1, and one accepted change makes it 2.
  EXPECT_EQ(Vehiculo::todos().filter({{"pk", v.id.get()}}).get().version_fila.get(), 2);
  // This plate belongs to a live vehicle of the same workshop, so the next post must be refused
  // and the plate saved before must survive.
  vehiculo(uno_, ana, "9999DDD");
  r = c.post(cambio, datos("9999DDD", ana.id.get().str()), {.csrf = true});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contexto(r)["con_errores"].get<bool>());
  EXPECT_EQ(Vehiculo::todos().filter({{"pk", v.id.get()}}).get().matricula.get(), "5678CCC");
}

TEST_P(Admin, ReferenceChoicesAreTheRecordsWorkshopsLiveRows) {
  const auto ana = cliente(uno_, "Ana");
  auto baja = cliente(uno_, "Baja");
  baja.soft_delete();
  const auto bea = cliente(dos_, "Bea");
  auto v = vehiculo(uno_, ana, "1234BBB");
  auto c = como(su_);
  const std::string cambio = url("vehiculo", v.id.get().str() + "/change/");
  const std::string html = c.get(cambio).body;
  // Looking for ids in the page text covers the choices wherever they are drawn. Only Ana
  // qualifies: Bea is from the other workshop and Baja is tombstoned.
  EXPECT_NE(html.find(ana.id.get().str()), std::string::npos);
  EXPECT_EQ(html.find(bea.id.get().str()), std::string::npos);
  EXPECT_EQ(html.find(baja.id.get().str()), std::string::npos);

  // Leaving a choice off the page is not enough, since a request can carry any id. Both excluded
  // clients are posted by hand, and the server must reject them as well.
  for (const auto& ajeno : {bea.id.get().str(), baja.id.get().str()}) {
    http::MultiDict d{{"taller", uno_.id.get().str()}, {"cliente", ajeno}, {"matricula", "1234BBB"},
                      {"combustible", "gasolina"}, {"origen", "escritorio"},
                      {"carroceria", "turismo"}, {"fuente_autocompletado", "manual"}};
    const auto r = c.post(cambio, d, {.csrf = true});
    ASSERT_EQ(r.status, 200);
    bool opcion_invalida = false;
    const json ctx = contexto(r);
    // The error is searched for in every field, so the check does not depend on where the client
    // field stands in the form. The matching text shows that the refusal is about the choice
    // itself and not about something else missing.
    for (const auto& campo : ctx["campos"])
      for (const auto& e : campo["errores"])
        opcion_invalida = opcion_invalida || e.get<std::string>().starts_with("Escoja una opción válida");
    EXPECT_TRUE(opcion_invalida);
    EXPECT_EQ(Vehiculo::todos().filter({{"pk", v.id.get()}}).get().cliente.id(), ana.id.get());
  }
  // Nor can the stored vehicle move to the other workshop.
  {
    // Everything but the workshop matches the stored vehicle, so the refusal comes from the
    // attempted move.
    http::MultiDict d{{"taller", dos_.id.get().str()}, {"cliente", ana.id.get().str()}, {"matricula", "1234BBB"},
                      {"combustible", "gasolina"}, {"origen", "escritorio"},
                      {"carroceria", "turismo"}, {"fuente_autocompletado", "manual"}};
    EXPECT_EQ(c.post(cambio, d, {.csrf = true}).status, 200);
    EXPECT_EQ(Vehiculo::todos().filter({{"pk", v.id.get()}}).get().taller.id(), uno_.id.get());
  }
  // A new record: the choices follow the posted workshop.
  http::MultiDict nuevo{{"taller", dos_.id.get().str()}, {"cliente", ana.id.get().str()}, {"matricula", "7777EEE"},
                        {"combustible", "gasolina"}, {"origen", "escritorio"},
                      {"carroceria", "turismo"}, {"fuente_autocompletado", "manual"}};
  // Ana belongs to the first workshop while the form names the second, so she is no valid choice.
  // Replacing her with Bea is the only change before the next post succeeds.
  EXPECT_EQ(c.post(url("vehiculo", "add/"), nuevo, {.csrf = true}).status, 200);
  nuevo.set("cliente", bea.id.get().str());
  EXPECT_EQ(c.post(url("vehiculo", "add/"), nuevo, {.csrf = true}).status, 302);
  EXPECT_EQ(Vehiculo::todos().filter({{"matricula", "7777EEE"}}).get().taller.id(), dos_.id.get());
  // Its live-row uniqueness is checked within the workshop chosen.
  nuevo.set("matricula", "1234BBB");
  // The first workshop already has a live 1234BBB, but this record goes to the second one, where
  // the plate is free.
  EXPECT_EQ(c.post(url("vehiculo", "add/"), nuevo, {.csrf = true}).status, 302);
  nuevo.set("matricula", "7777EEE");
  // Here the plate was stored in this same workshop a few posts earlier. The form comes back with
  // 200, and the count of 1 confirms that no second row was written.
  const auto repetida = c.post(url("vehiculo", "add/"), nuevo, {.csrf = true});
  EXPECT_EQ(repetida.status, 200);
  EXPECT_EQ(Vehiculo::todos().filter({{"matricula", "7777EEE"}}).count(), 1);
}

TEST_P(Admin, SoftDeleteActionTombstonesAndReportsEachRefusal) {
  const auto ana = cliente(uno_, "Ana");
  const auto v = vehiculo(uno_, ana, "1234BBB");
  const auto f1 = factura(uno_, ana, "F-2026-00001");
  const auto f2 = factura(dos_, cliente(dos_, "Bea"), "F-2026-00002");
  Presupuesto p;
  p.taller = uno_.id.get();
  p.numero = 1;
  p.cliente = ana.id.get();
  p.vehiculo = v.id.get();
  p.save();
  domain::LineaDocumento l;
  l.taller = uno_.id.get();
  l.presupuesto = p.id.get();
  l.descripcion = "Aceite";
  l.save();
  auto c = como(su_);

  // Posts the action for the given ids, checks the redirect, then loads the list again, because
  // the messages are shown on the page that follows the redirect.
  auto accion = [&](const std::string& modelo, std::vector<std::string> ids) {
    http::MultiDict d{{"action", "accion_borrado_logico"}};
    // Each id is added as another entry under the same name, as the ticked boxes of a list page
    // are sent.
    for (auto& id : ids) d.add("_selected_action", id);
    auto r = c.post(url(modelo), d, {.csrf = true});
    EXPECT_EQ(r.status, 302);
    return textos_mensajes(contexto(c.get(url(modelo))));
  };
  const auto msgs = accion("presupuesto", {p.id.get().str()});
  EXPECT_EQ(msgs, (std::vector<std::string>{"success: 1 registro(s) borrados (borrado lógico)."}));
  EXPECT_TRUE(Presupuesto::todos().filter({{"pk", p.id.get()}}).get().esta_borrado());
  // Only the quote was selected. Its line is tombstoned along with it, so no live line is left
  // hanging from a deleted quote.
  EXPECT_TRUE(domain::LineaDocumento::todos().filter({{"pk", l.id.get()}}).get().esta_borrado());

  // The two invoices belong to different workshops, so one run of the action has to handle rows of
  // both and report each refusal separately.
  const auto facturas = accion("factura", {f1.id.get().str(), f2.id.get().str()});
  ASSERT_EQ(facturas.size(), 2u);
  for (const auto& m : facturas)
    EXPECT_TRUE(m.starts_with("warning: No se pudo borrar F-2026-0000") &&
                m.ends_with(": Una factura no se borra (ni con soft-delete): corríjase con rectificativa/anulación."))
        << m;
  EXPECT_FALSE(Factura::todos().filter({{"pk", f1.id.get()}}).get().esta_borrado());
  // A tombstoned row is no longer selectable: nothing to delete.
  EXPECT_EQ(accion("presupuesto", {p.id.get().str()}), (std::vector<std::string>{"info: No había nada que borrar."}));
}

TEST_P(Admin, InvoicesStayAppendOnly) {
  const auto ana = cliente(uno_, "Ana");
  const auto f = factura(uno_, ana, "F-2026-00001");
  auto c = como(su_);
  const std::string cambio = url("factura", f.id.get().str() + "/change/");
  const json form = contexto(c.get(cambio));
  std::vector<std::string> editables;
  for (const auto& campo : form["campos"]) editables.push_back(campo["id"].get<std::string>());
  // Sorted so that the test fixes which fields can be edited and not where they appear on the
  // page.
  std::sort(editables.begin(), editables.end());
  EXPECT_EQ(editables, (std::vector<std::string>{"id_estado", "id_estado_cobro", "id_fecha_cobro", "id_medio_cobro",
                                                 "id_motivo_anulacion", "id_motivo_rectificacion",
                                                 "id_referencia_externa"}));
  // Mixes three editable fields with five that the form does not offer. The post is still
  // accepted: the extra values are ignored and not reported as errors.
  http::MultiDict d{{"estado", "emitida"},     {"estado_cobro", "pendiente"}, {"referencia_externa", "AEAT-1"},
                    {"total", "999.00"},       {"numero_completo", "X-1"},   {"taller", dos_.id.get().str()},
                    {"cliente_nif", "00000000T"}, {"origen", "escritorio"}};
  ASSERT_EQ(c.post(cambio, d, {.csrf = true}).status, 302);
  const auto guardada = Factura::todos().filter({{"pk", f.id.get()}}).get();
  EXPECT_EQ(guardada.referencia_externa.get(), "AEAT-1");
  EXPECT_EQ(guardada.numero_completo.get(), "F-2026-00001");
  EXPECT_EQ(guardada.taller.id(), uno_.id.get());
  // The helper never set a total, so an untouched invoice still has zero and not the posted
  // 999.00.
  EXPECT_EQ(guardada.total.get(), core::Decimal());
}

TEST_P(Admin, PermissionsDecideWhatAStaffUserSeesAndDoes) {
  const auto ana = cliente(uno_, "Ana");
  const auto v = vehiculo(uno_, ana, "1234BBB");
  // Holds the view permission on vehicles and nothing else, so every other entity and every change
  // must be closed to this account.
  const auto lector = personal("lector", {"vel_domain.view_vehiculo"});
  auto c = como(lector);
  const json lista = contexto(c.get(url("vehiculo")));
  EXPECT_TRUE(lista["acciones"].empty());
  EXPECT_EQ(lista["anadir_url"], "");
  // Being staff is not enough to open a list: without a permission on clients the page is refused
  // outright.
  EXPECT_EQ(c.get(url("cliente")).status, 403);
  const std::string cambio = url("vehiculo", v.id.get().str() + "/change/");
  const json vista = contexto(c.get(cambio));
  // The page opens for reading, but it has no form fields at all, so there is nothing on it to
  // submit.
  EXPECT_TRUE(vista["campos"].empty());
  EXPECT_FALSE(vista["editable"].get<bool>());
  EXPECT_EQ(c.post(cambio, {{"matricula", "0000AAA"}}, {.csrf = true}).status, 403);
  EXPECT_EQ(c.get(url("vehiculo", "add/")).status, 403);
  // The status is left unchecked on purpose of the next lines, which look at the stored row:
  // whatever the answer, the vehicle must be neither deleted nor changed.
  c.post(url("vehiculo"), {{"action", "accion_borrado_logico"}, {"_selected_action", v.id.get().str()}},
         {.csrf = true});
  const auto guardado = Vehiculo::todos().filter({{"pk", v.id.get()}}).get();
  EXPECT_FALSE(guardado.esta_borrado());
  EXPECT_EQ(guardado.matricula.get(), "1234BBB");

  // An inline shows nothing to a user without a permission on its entity.
  domain::Articulo art;
  art.taller = uno_.id.get();
  art.referencia = "R1";
  art.descripcion = "Filtro";
  art.save();
  const std::string articulo = url("articulo", art.id.get().str() + "/change/");
  auto g = como(personal("gestor", {"vel_domain.change_articulo"}));
  // The two accounts differ only in the view permission on stock movements. Without it the inline
  // is missing from the article page, and with it exactly one appears.
  EXPECT_TRUE(contexto(g.get(articulo))["inlines"].empty());
  auto k = como(personal("kardex", {"vel_domain.change_articulo", "vel_domain.view_movimientostock"}));
  EXPECT_EQ(contexto(k.get(articulo))["inlines"].size(), 1u);

  // View-only entities refuse add and change even to the superuser.
  auto su = como(su_);
  EXPECT_EQ(su.get(url("consultamatricula", "add/")).status, 403);
  EXPECT_EQ(contexto(su.get(url("asignacionbranding")))["anadir_url"], "");
  EXPECT_TRUE(contexto(su.get(url("taller")))["acciones"].empty());

  // Without the staff flag: back to the sign-in page.
  const auto sin_staff = make_user("cualquiera", "clave");
  // The permission is granted so that the missing staff flag is the only thing left to keep this
  // account out.
  core::auth::grant(sin_staff, "vel_domain.view_vehiculo");
  auto n = como(sin_staff);
  const auto r = n.get(url("vehiculo"));
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(r.headers.get("Location").value_or("").starts_with("/admin/login/?next="));
}

TEST_P(Admin, SignInIsForStaffAccountsThrottledAndEveryPostNeedsCsrf) {
  auto c = client(app_);
  auto entrar = [&](const std::string& usuario, const std::string& clave) {
    return c.post("/admin/login/", {{"username", usuario}, {"password", clave}, {"next", "/admin/vel_domain/cliente/"}},
                  {.csrf = true});
  };
  make_user("sinstaff", "clave");
  // The password is right, yet the account gets the general sign-in error because it is not staff.
  EXPECT_EQ(contexto(entrar("sinstaff", "clave"))["error"], std::string(core::admin::kLoginError));
  auto ok = entrar("raiz", "clave-raiz");
  ASSERT_EQ(ok.status, 302);
  // After signing in, the browser is sent to the page given in "next".
  EXPECT_EQ(ok.headers.get("Location"), "/admin/vel_domain/cliente/");
  EXPECT_EQ(c.get("/admin/").status, 200);

  auto otro = client(app_);
  for (int i = 0; i < 5; ++i)
    otro.post("/admin/login/", {{"username", "raiz"}, {"password", "mal"}}, {.csrf = true});
  // The sixth attempt uses the right password and is still refused, so after five failures the
  // limit is checked ahead of the password.
  const auto bloqueado = otro.post("/admin/login/", {{"username", "raiz"}, {"password", "clave-raiz"}}, {.csrf = true});
  EXPECT_EQ(contexto(bloqueado)["error"], std::string(core::admin::kThrottleError));

  const auto ana = cliente(uno_, "Ana");
  // This client is signed in directly, so the lockout just caused on the sign-in page does not get
  // in its way.
  auto su = como(su_);
  const std::string cambio = url("cliente", ana.id.get().str() + "/change/");
  for (const auto& [path, datos] : std::vector<std::pair<std::string, http::MultiDict>>{
           {cambio, {{"taller", uno_.id.get().str()}, {"nombre", "Otra"}, {"tipo", "particular"}}},
           {url("cliente", "add/"), {{"taller", uno_.id.get().str()}, {"nombre", "Nueva"}}},
           {url("cliente"), {{"action", "accion_borrado_logico"}, {"_selected_action", ana.id.get().str()}}},
           {"/admin/login/", {{"username", "raiz"}, {"password", "clave-raiz"}}},
           {"/admin/logout/", {}}}) {
    // None of these posts asks for the CSRF token. The superuser has every permission, so the 403
    // comes from the missing token, for signing in and out as well.
    EXPECT_EQ(su.post(path, datos).status, 403) << path;
  }
  const auto guardada = Cliente::todos().filter({{"pk", ana.id.get()}}).get();
  // The name and the live state show that neither the change nor the delete action ran before its
  // refusal.
  EXPECT_EQ(guardada.nombre.get(), "Ana");
  EXPECT_FALSE(guardada.esta_borrado());
}

TEST_P(Admin, AnArticleShowsItsMovementsNewestFirstReadOnly) {
  domain::Articulo a;
  a.taller = uno_.id.get();
  a.referencia = "R1";
  a.descripcion = "Filtro";
  a.save();
  // The older movement is stored first, so showing rows in the order they were inserted would fail
  // the check below.
  for (auto [fecha, ref] : {std::pair{"2026-01-02", "vieja"}, {"2026-03-04", "nueva"}}) {
    domain::MovimientoStock m;
    m.taller = uno_.id.get();
    m.articulo = a.id.get();
    m.fecha = *core::Date::parse_iso(fecha);
    m.referencia = ref;
    m.tipo = "entrada";
    m.save();
  }
  auto c = como(su_);
  const auto r = c.get(url("articulo", a.id.get().str() + "/change/"));
  ASSERT_EQ(r.status, 200);
  const json in = contexto(r)["inlines"][0];
  ASSERT_EQ(in["filas"].size(), 2u);
  // Index 5 is the reference column. Adding or moving a column of this inline before it means
  // changing the number here.
  EXPECT_EQ(in["filas"][0]["celdas"][5]["texto"], "nueva");
  for (const auto& fila : in["filas"])
    for (const auto& celda : fila["celdas"]) EXPECT_FALSE(celda.contains("html"));
}

// An order's lines are edited in its inline: only a changed row is saved,
// and a row's name carries its key, so no other row can be posted.
TEST_P(Admin, InlineRowsOfAnOrderAreEditedInPlace) {
  const auto ana = cliente(uno_, "Ana");
  const auto v = vehiculo(uno_, ana, "1234BBB");
  domain::OrdenReparacion o;
  o.taller = uno_.id.get();
  o.numero = 7;
  o.cliente = ana.id.get();
  o.vehiculo = v.id.get();
  o.save();
  std::vector<domain::LineaDocumento> lineas;
  for (const char* d : {"Aceite", "Filtro"}) {
    domain::LineaDocumento l;
    l.taller = uno_.id.get();
    l.orden_reparacion = o.id.get();
    l.descripcion = d;
    l.save();
    // Copied after the save, so the key is at hand for building field names and reading the rows
    // back.
    lineas.push_back(l);
  }
  auto c = como(su_);
  const std::string cambio = url("ordenreparacion", o.id.get().str() + "/change/");
  const auto pagina = c.get(cambio);
  ASSERT_EQ(pagina.status, 200);
  // Sends the page back as a browser would, with one description altered. Writing the fields by
  // hand would not show whether an untouched row counts as changed.
  http::MultiDict datos = campos_del_formulario(pagina.body);
  const std::string clave = "LineaInline-" + lineas[1].id.get().str() + "-descripcion";
  // Checked before the value is set, since setting a name the page never offered would hide a
  // wrong field name.
  ASSERT_TRUE(datos.contains(clave)) << datos.urlencode();
  datos.set(clave, "Filtro de aire");
  const auto r = c.post(cambio, datos, {.csrf = true});
  ASSERT_EQ(r.status, 302) << contexto(r)["errores"].dump();
  const auto aceite = domain::LineaDocumento::todos().filter({{"pk", lineas[0].id.get()}}).get();
  const auto filtro = domain::LineaDocumento::todos().filter({{"pk", lineas[1].id.get()}}).get();
  EXPECT_EQ(filtro.descripcion.get(), "Filtro de aire");
  // The versions tell the two rows apart: the edited line goes from 1 to 2, and the line posted
  // back unchanged stays at 1, so it was not saved again.
  EXPECT_EQ(filtro.version_fila.get(), 2);
  EXPECT_EQ(aceite.version_fila.get(), 1);
  // No delete box and no empty row on the page.
  EXPECT_EQ(pagina.body.find("DELETE"), std::string::npos);
  EXPECT_EQ(contexto(pagina)["inlines"][0]["filas"].size(), 2u);
}

// Strict mode, a superuser without a profile: every list, every filter
// choice, every add page and the change page of every listed row opens.
TEST_P(Admin, EveryPageOpensInStrictModeWithoutAWorkshop) {
  // One row for several of the entities, spread over both workshops and linked to each other,
  // gives the lists, filters and references below something to show.
  const auto ana = cliente(uno_, "Ana");
  const auto v = vehiculo(uno_, ana, "1234BBB");
  factura(dos_, cliente(dos_, "Bea"), "F-2026-00002");
  domain::Proveedor prov;
  prov.taller = uno_.id.get();
  prov.nombre = "Recambios";
  prov.save();
  domain::Articulo art;
  art.taller = uno_.id.get();
  art.referencia = "R1";
  art.descripcion = "Filtro";
  art.proveedor_habitual = prov.id.get();
  art.save();
  domain::OrdenReparacion o;
  o.taller = uno_.id.get();
  o.numero = 1;
  o.cliente = ana.id.get();
  o.vehiculo = v.id.get();
  o.save();
  domain::PedidoProveedor ped;
  ped.taller = uno_.id.get();
  ped.proveedor = prov.id.get();
  ped.numero = 1;
  ped.save();
  auto c = como(su_);
  const auto sitio = domain::admin::sitio_admin();
  for (const auto& a : sitio->admins()) {
    const std::string lista = sitio->list_url(*a.meta);
    const auto r = c.get(lista);
    ASSERT_EQ(r.status, 200) << lista;
    const json ctx = contexto(r);
    for (const auto& f : ctx["filtros"])
      for (const auto& op : f["opciones"]) EXPECT_EQ(c.get(op["url"].get<std::string>()).status, 200) << op.dump();
    // An entity that refuses additions must answer 403 and not a missing page, so the expected
    // status is taken from its own can_add flag.
    EXPECT_EQ(c.get(lista + "add/").status, a.can_add ? 200 : 403) << lista;
    if (!ctx["filas"].empty()) {
      // The first row is enough to open the change page of an entity. Lists that are empty with
      // this data are passed over.
      const std::string cambio = sitio->change_url(*a.meta, ctx["filas"][0]["pk"].get<std::string>());
      EXPECT_EQ(c.get(cambio).status, 200) << cambio;
    }
  }
}

// The preview column of the branding gallery: "-" without a file, else the
// image at the storage's address, 48 pixels high.
TEST_P(Admin, BrandingImagesShowTheirPreview) {
  // The preview address is made from these settings, so they are fixed here and the expected
  // "/media/" prefix does not depend on the environment.
  install_patch({{"MEDIA_ROOT", "/tmp"}, {"MEDIA_URL", "/media/"}});
  for (auto [nombre, fichero] : {std::pair{"Con", "branding/2026/logo.png"}, {"Sin", ""}}) {
    domain::ImagenBranding im;
    im.taller = uno_.id.get();
    im.nombre = nombre;
    im.imagen = fichero;
    // The test creates no image file, and one of the names is empty, so the rows are stored
    // without full validation.
    im.save(core::orm::SaveOptions{.full_validation = false});
  }
  auto c = como(su_);
  const json ctx = contexto(c.get(url("imagenbranding", "?q=con")));
  ASSERT_EQ(ctx["filas"].size(), 1u);
  // Unlike most cells, the preview is markup, so it is read from "html" and not from "texto".
  const std::string celda = ctx["filas"][0]["celdas"][1]["html"];
  EXPECT_TRUE(celda.starts_with("<img src=\"/media/branding/2026/logo.png\"")) << celda;
  EXPECT_NE(celda.find("height:48px"), std::string::npos);
  EXPECT_EQ(contexto(c.get(url("imagenbranding", "?q=sin")))["filas"][0]["celdas"][1]["html"], "-");
  // The heading has the same index as the cells read above, which confirms that they belong to the
  // preview column.
  EXPECT_EQ(contexto(c.get(url("imagenbranding")))["cabeceras"][1], "Preview");
}

// TEST_P only describes the tests; it is this instantiation that supplies the parameters they run
// with.
VEL_WEB_INSTANTIATE(Admin);

}  // namespace
