// The portal's route table against the rows it must have; the customer
// guard of every route, for a visitor, a staff member and a customer with
// and without the policy accepted; and the customer boundary: a customer
// calling every route that takes an id with each id of another customer's
// records, in the same workshop or another, gets a 404 and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dos_talleres.h"
#include "portal_test_support.h"
#include "vel_core/http/router.h"
#include "vel_ui/tests/rutas_portal_tabla.h"

namespace {

using namespace vel;
namespace http = core::http;
using Kind = http::Routes::Segment::Kind;

// Writes a registered route in the notation of the expected rows: fixed text is copied and an id
// segment becomes "<uuid:" plus its name plus ">". No separators are added, so the slashes must be
// part of the fixed segments.
std::string patron(const http::Routes::Entry& e) {
  std::string out;
  for (const auto& s : e.segments) out += s.kind == Kind::uuid ? "<uuid:" + s.text + ">" : s.text;
  return out;
}

// Builds an address that can be called. The entries are relative to the portal, so the prefix is
// added here, and the same id goes into each id segment.
std::string ruta_con(const http::Routes::Entry& e, const std::string& id) {
  std::string out = "/portal/";
  for (const auto& s : e.segments) out += s.kind == Kind::uuid ? id : s.text;
  return out;
}

// Splits on white space: "GET POST" gives two methods, and an empty text gives none.
std::vector<std::string> metodos(const std::string& texto) {
  std::istringstream in(texto);
  std::vector<std::string> out;
  for (std::string m; in >> m;) out.push_back(m);
  return out;
}

// Compares the two tables as maps, so a missing, an extra and a renamed route all fail.
TEST(RutasPortal, RegisteredRoutesAreExactlyTheRows) {
  std::map<std::string, std::string> filas;
  // A map would silently drop a repeated path, so the result of each insertion is checked; the
  // registered routes get the same check below.
  for (const auto& f : uitest::RUTAS_PORTAL()) ASSERT_TRUE(filas.emplace(f.path, f.name).second) << f.path;
  ASSERT_EQ(filas.size(), 22u);
  // The table is only read here and no route is called, so no engine is passed.
  const http::Routes tabla = ui::portal_urls(nullptr);
  std::map<std::string, std::string> registradas;
  for (const auto& e : tabla.entries()) EXPECT_TRUE(registradas.emplace(patron(e), e.name).second) << patron(e);
  EXPECT_EQ(registradas, filas);
}

class RutasPortalGuardia : public uitest::UiWeb {};

// Calls each registered route with GET and POST as four kinds of user. Where a route is guarded,
// the visitor, the staff member and the customer without the policy are turned away before the
// method is checked, so they are redirected even for a method the route does not take.
TEST_P(RutasPortalGuardia, EveryRouteAnswersAsItsRowSays) {
  const domain::Taller t = taller("Uno");
  auto app = this->app(uitest::raiz_portal(engine_), uitest::opciones_portal());
  auto anonimo = client(app);
  auto staff = client(app);
  staff.force_login(usuario(perfil(t, domain::Rol::admin, "600000001", "x")));
  const domain::PerfilUsuario p_sin = perfil(t, domain::Rol::cliente, "600000002", "x");
  auto sin_politica = client(app);
  sin_politica.force_login(usuario(p_sin));
  domain::PerfilUsuario p_con = perfil(t, domain::Rol::cliente, "600000003", "x");
  {
    domain::UsarTaller scope(t.id.get());
    // The customer record belongs to the profile just created; the acceptance is stored before
    // this customer makes a request.
    domain::Cliente c = domain::Cliente::objects().filter({{"pk", *p_con.cliente.get()}}).get();
    uitest::aceptar_politica(t, c);
  }
  auto cliente = client(app);
  cliente.force_login(usuario(p_con));

  std::map<std::string, uitest::FilaRutaPortal> filas;
  for (const auto& f : uitest::RUTAS_PORTAL()) filas.emplace(f.path, f);
  const http::Routes tabla = ui::portal_urls(engine_);
  for (const auto& e : tabla.entries()) {
    // A registered route without a row makes at() throw, so it fails the test and is not passed
    // over.
    const auto& fila = filas.at(patron(e));
    // A newly generated id matches no record, which is why the customer who gets through the guard
    // must receive 404 on routes with an id.
    const std::string url = ruta_con(e, core::Uuid::v7().str());
    for (const std::string& metodo : {std::string("GET"), std::string("POST")}) {
      SCOPED_TRACE(metodo + " " + url);
      const auto llamar = [&](core::middleware::WebTestClient& web) {
        // Posts carry the CSRF token, so a refusal comes from the guard or the method and not from
        // a missing token.
        return metodo == "GET" ? web.get(url) : web.post(url, {}, {.csrf = true});
      };
      const std::vector<std::string> admitidos = metodos(fila.metodos);
      const bool admite = std::find(admitidos.begin(), admitidos.end(), metodo) != admitidos.end();
      // Open routes are called as a visitor only: they must not fail with a server error, and must
      // answer 405 to a method their row does not list.
      if (!fila.guardada) {
        const http::Response r = llamar(anonimo);
        EXPECT_LT(r.status, 500);
        if (!admite) {
          EXPECT_EQ(r.status, 405);
        }
        continue;
      }
      http::Response r = llamar(anonimo);
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.headers.value("Location"), "/portal/entrar/?next=" + url);
      r = llamar(staff);
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.headers.value("Location"), "/");
      r = llamar(sin_politica);
      // These two pages must stay open before acceptance, or the redirect to the consent page
      // would lead back to itself.
      if (fila.path == "consentimientos/" || fila.path == "politica/") {
        EXPECT_EQ(r.status, admite ? 200 : 405);
      } else {
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.headers.value("Location"), "/portal/consentimientos/");
      }
      r = llamar(cliente);
      ASSERT_LT(r.status, 500) << r.body;
      // The method is checked before the record is looked up, so a wrong method gives 405 even
      // with an unknown id.
      if (!admite) {
        EXPECT_EQ(r.status, 405);
      } else if (fila.path.find("<uuid:") != std::string::npos) {
        EXPECT_EQ(r.status, 404);
      }
      // A position of 0 would mean that the address starts with the login page, that is, that a
      // valid customer was sent to log in again.
      EXPECT_NE(r.headers.value("Location").rfind("/portal/entrar/", 0), 0u);
    }
  }
}

VEL_WEB_INSTANTIATE(RutasPortalGuardia);

// ---------------------------------------------------------------- the customer boundary

class RutasPortalClientes : public uitest::DosTalleres {
 protected:
  void SetUp() override {
    DosTalleres::SetUp();
    if (IsSkipped()) return;
    using namespace domain;
    // A second customer of workshop A with records of every kind.
    UsarTaller scope(a_.taller.id.get());
    otro_.taller = a_.taller.id.get();
    otro_.nombre = "Otra";
    // Saved first, because the records below store its id.
    otro_.save();
    Vehiculo v;
    v.taller = a_.taller.id.get();
    v.cliente = otro_.id.get();
    v.matricula = "9999ZZZ";
    v.save();
    Presupuesto p;
    p.taller = a_.taller.id.get();
    p.numero = 2;
    p.cliente = otro_.id.get();
    p.vehiculo = v.id.get();
    // A sent estimate can still be accepted, so a post that got through would change the row.
    p.estado = std::string(EstadoPresupuesto::enviado);
    p.save();
    OrdenReparacion o;
    o.taller = a_.taller.id.get();
    o.numero = 2;
    o.cliente = otro_.id.get();
    o.vehiculo = v.id.get();
    o.save();
    Cita c;
    c.taller = a_.taller.id.get();
    c.cliente = otro_.id.get();
    c.estado = std::string(EstadoCita::propuesta);
    c.save();
    MensajeCliente m;
    m.taller = a_.taller.id.get();
    m.cliente = otro_.id.get();
    m.texto = "Hola";
    m.autor = std::string(AutorMensaje::taller);
    m.save();
    // Without the acceptance each call would be redirected to the consent page, and the 404 under
    // test would not be reached.
    uitest::aceptar_politica(a_.taller, a_.cliente);
    // B's records are a proposed appointment and a sent estimate too, so a
    // leak would change them.
    UsarTaller scope_b(b_.taller.id.get());
    b_.cita.estado = std::string(EstadoCita::propuesta);
    b_.cita.save();
    b_.presupuesto.estado = std::string(EstadoPresupuesto::enviado);
    b_.presupuesto.save();
  }

  // The ids of the records of `meta` that are not A's first customer's.
  std::vector<core::Uuid> ajenos(const core::orm::Meta& meta) const {
    std::vector<core::Uuid> out;
    for (const core::Uuid& t : {a_.taller.id.get(), b_.taller.id.get()}) {
      for (const auto& fila : core::orm::QuerySet::todos(meta)
                                  .filter({{"taller", t}, {"borrado_en__isnull", true}})
                                  .values_list({"pk", "cliente"})) {
        // The columns come in the order requested: 0 is the record's id and 1 its customer.
        if (fila.at(1).as<core::Uuid>() != a_.cliente.id.get()) out.push_back(fila.at(0).as<core::Uuid>());
      }
    }
    return out;
  }

  domain::Cliente otro_;
};

TEST_P(RutasPortalClientes, OtherCustomersIdsAreNotFoundAndChangeNothing) {
  using namespace domain;
  // Links the start of a route's path to the model whose ids fit it, so each route is tried with
  // records of its own kind.
  const std::map<std::string, const core::orm::Meta*> tipos = {
      {"vehiculos/", &Vehiculo::model_meta()},
      {"presupuestos/", &Presupuesto::model_meta()},
      {"reparaciones/", &OrdenReparacion::model_meta()},
      {"citas/", &Cita::model_meta()},
  };
  std::map<std::string, std::string> metodos_de;
  for (const auto& f : uitest::RUTAS_PORTAL()) metodos_de[f.path] = f.metodos;

  auto web = client(app(uitest::raiz_portal(engine_), uitest::opciones_portal()));
  web.force_login(usuario(a_.perfil_cliente));
  // The customer's own records answer, so a 404 below is the boundary.
  EXPECT_EQ(web.get("/portal/vehiculos/" + a_.vehiculo.id.get().str() + "/").status, 200);

  // Taken after the login and the control request, so only the calls of the loop lie between the
  // two snapshots.
  const uitest::json antes = instantanea();
  int llamadas = 0;
  const http::Routes tabla = ui::portal_urls(engine_);
  for (const auto& e : tabla.entries()) {
    const std::string path = patron(e);
    if (path.find("<uuid:") == std::string::npos) continue;
    const core::orm::Meta* meta = nullptr;
    for (const auto& [prefijo, m] : tipos)
      if (path.rfind(prefijo, 0) == 0) meta = m;
    // A new route with an id but no entry in the map above stops the test, so it cannot go
    // unchecked.
    ASSERT_NE(meta, nullptr) << path;
    const std::vector<core::Uuid> ids = ajenos(*meta);
    ASSERT_GE(ids.size(), 2u) << path;  // one of each other customer
    for (const core::Uuid& id : ids) {
      // Only the methods the row lists are called; others would answer 405 and prove nothing about
      // the records.
      for (const std::string& metodo : metodos(metodos_de.at(path))) {
        const std::string url = ruta_con(e, id.str());
        const http::Response r = metodo == "GET"
                                     ? web.get(url)
                                     : web.post(url, {{"accion", "aceptar"}, {"comentario", "x"}}, {.csrf = true});
        ++llamadas;
        EXPECT_EQ(r.status, 404) << metodo << " " << url;
      }
    }
  }
  // Guards against a loop that called nothing, in which case the comparison below would pass
  // without meaning.
  EXPECT_GT(llamadas, 0);
  // Compares the whole snapshots, so a change to a record other than the one addressed would show
  // as well.
  EXPECT_EQ(uitest::filas_cambiadas(antes, instantanea()), std::vector<std::string>{});
}

VEL_WEB_INSTANTIATE(RutasPortalClientes);

}  // namespace
