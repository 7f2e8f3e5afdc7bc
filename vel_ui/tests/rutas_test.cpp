// The staff route table against the rows it must have: every registered
// route is a row with its path and URL name, and every row is registered or
// still pending. Then, through the whole pipeline on each engine and for
// every route as registered (so each screen that lands is covered without
// an edit here): the role guard of its row, and the workshop boundary, where
// workshop A's administrator calling a route with each of workshop B's ids
// gets a 404 and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dos_talleres.h"
#include "ui_test_support.h"
#include "vel_core/http/router.h"
#include "vel_ui/tests/rutas_staff_tabla.h"
#include "vel_ui/urls.h"

namespace {

using namespace vel;
namespace http = core::http;
using Kind = http::Routes::Segment::Kind;

std::string patron(const http::Routes::Entry& e) {
  std::string out;
  for (const auto& s : e.segments) {
    switch (s.kind) {
      case http::Routes::Segment::Kind::literal: out += s.text; break;
      case http::Routes::Segment::Kind::uuid: out += "<uuid:" + s.text + ">"; break;
      case http::Routes::Segment::Kind::slug: out += "<slug:" + s.text + ">"; break;
      case http::Routes::Segment::Kind::str: out += "<str:" + s.text + ">"; break;
      case http::Routes::Segment::Kind::integer: out += "<int:" + s.text + ">"; break;
      case http::Routes::Segment::Kind::path: out += "<path:" + s.text + ">"; break;
    }
  }
  return out;
}

TEST(RutasStaff, RegisteredRoutesAreRowsAndTheRestIsPending) {
  std::map<std::string, uitest::FilaRuta> filas;
  for (const auto& f : uitest::RUTAS_STAFF()) ASSERT_TRUE(filas.emplace(f.path, f).second) << f.path;
  ASSERT_EQ(filas.size(), 187u);
  for (const auto& p : uitest::PENDIENTES()) EXPECT_TRUE(filas.contains(p)) << "pendiente sin fila: " << p;

  const http::Routes tabla = ui::urls(nullptr);
  std::map<std::string, std::string> registradas;
  for (const auto& e : tabla.entries()) {
    const std::string path = patron(e);
    EXPECT_TRUE(registradas.emplace(path, e.name).second) << "ruta repetida: " << path;
    const auto fila = filas.find(path);
    if (fila == filas.end()) {
      ADD_FAILURE() << "ruta sin fila: " << path;
      continue;
    }
    EXPECT_EQ(e.name, fila->second.name) << path;
    EXPECT_FALSE(uitest::PENDIENTES().contains(path)) << "registrada pero pendiente: " << path;
  }
  for (const auto& [path, fila] : filas) {
    if (!registradas.contains(path)) {
      EXPECT_TRUE(uitest::PENDIENTES().contains(path)) << "ni registrada ni pendiente: " << path;
    }
  }
}

// ---------------------------------------------------------------- the role guard

// The roles of a row's role set (empty for a route without guard).
std::vector<std::string> roles_de(const std::string& conjunto) {
  const auto copia = [](auto roles) { return std::vector<std::string>(roles.begin(), roles.end()); };
  if (conjunto == "TODO_STAFF") return copia(ui::TODO_STAFF);
  if (conjunto == "GESTION") return copia(ui::GESTION);
  if (conjunto == "SOLO_ADMIN") return copia(ui::SOLO_ADMIN);
  if (conjunto != uitest::SIN_GUARDIA) ADD_FAILURE() << "conjunto de roles desconocido: " << conjunto;
  return {};
}

// The absolute path of the route with its parameters filled: each UUID by
// `uuid(nombre)`, slugs and texts by a plain word.
std::string ruta_con(const http::Routes::Entry& e, const std::function<std::string(const std::string&)>& uuid) {
  std::string out = "/";
  for (const auto& s : e.segments) {
    switch (s.kind) {
      case Kind::literal: out += s.text; break;
      case Kind::uuid: out += uuid(s.text); break;
      case Kind::integer: out += "1"; break;
      default: out += "prueba"; break;
    }
  }
  return out;
}

bool al_inicio_de_sesion(const http::Response& r) {
  return r.status == 302 && r.headers.value("Location").rfind("/entrar/", 0) == 0;
}

// With the sync device table too: the devices screen lists them.
class RutasGuardia : public uitest::UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    if (IsSkipped()) return;
    api::register_records();
    if (!core::migrations::table_exists(conn(), api::DispositivoSync::model_meta().table))
      core::orm::create_tables(api::api_metas(), alias());
  }
};

TEST_P(RutasGuardia, EveryRouteAnswersAsItsRowsRoleSetSays) {
  std::map<std::string, uitest::FilaRuta> filas;
  for (const auto& f : uitest::RUTAS_STAFF()) filas.emplace(f.path, f);
  const domain::Taller t = taller("Uno");
  const std::vector<std::string> staff = {std::string(domain::Rol::admin), std::string(domain::Rol::mecanico),
                                          std::string(domain::Rol::facturacion)};
  std::map<std::string, core::middleware::WebTestClient> por_rol;
  int telefono = 600000001;
  for (const std::string& rol : staff) {
    auto web = client(aplicacion());
    web.force_login(usuario(perfil(t, rol, std::to_string(telefono++), "x")));
    por_rol.emplace(rol, std::move(web));
  }
  auto cliente = client(aplicacion());
  cliente.force_login(usuario(perfil(t, domain::Rol::cliente, std::to_string(telefono++), "x")));
  auto anonimo = client(aplicacion());
  auto escritorio = client(aplicacion());

  int rutas = 0;
  const http::Routes tabla = ui::urls(engine_);
  for (const auto& e : tabla.entries()) {
    const auto fila = filas.find(patron(e));
    if (fila == filas.end()) continue;  // reported by the test above
    ++rutas;
    const std::string url = ruta_con(e, [](const std::string&) { return core::Uuid::v7().str(); });
    const std::vector<std::string> roles = roles_de(fila->second.roles);
    SCOPED_TRACE(url + " (" + fila->second.roles + ")");

    login_requerido(true);
    http::Response r = anonimo.get(url);
    ASSERT_LT(r.status, 500) << r.body;
    if (roles.empty()) {
      EXPECT_FALSE(al_inicio_de_sesion(r)) << r.headers.value("Location");
      EXPECT_NE(r.status, 401);
      EXPECT_NE(r.status, 403);
      continue;
    }
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.value("Location"), "/entrar/?next=" + url);
    r = anonimo.get(url, {.htmx = true});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers.value("HX-Redirect"), "/entrar/?next=" + url);
    EXPECT_EQ(r.body, "");
    r = cliente.get(url);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.value("Location"), "/portal/");

    for (const std::string& rol : staff) {
      SCOPED_TRACE(rol);
      r = por_rol.at(rol).get(url);
      ASSERT_LT(r.status, 500) << r.body;
      if (std::find(roles.begin(), roles.end(), rol) == roles.end()) {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(uitest::plantilla(r), "vel_ui/403.html");
      } else {
        // The guard let it through: the view answers (a 404 for the made-up
        // ids, a 405 for a route that only takes POST, which the guard runs before).
        EXPECT_NE(r.status, 401);
        EXPECT_NE(r.status, 403);
        EXPECT_FALSE(al_inicio_de_sesion(r)) << r.headers.value("Location");
      }
    }

    // The single-user desktop: no guard at all.
    login_requerido(false);
    r = escritorio.get(url);
    ASSERT_LT(r.status, 500) << r.body;
    EXPECT_NE(r.status, 401);
    EXPECT_NE(r.status, 403);
    EXPECT_FALSE(al_inicio_de_sesion(r)) << r.headers.value("Location");
  }
  EXPECT_GT(rutas, 0);
}

VEL_WEB_INSTANTIATE(RutasGuardia);

// ---------------------------------------------------------------- the workshop boundary

// The record type of each routed id, by the path's prefix (the longest one
// that matches wins) and the parameter's name. A screen whose route carries
// an id of a type not listed here makes the sweep fail until it adds its row.
struct TipoDeId {
  std::string prefijo;
  std::string parametro;
  const core::orm::Meta* meta;
};

const std::vector<TipoDeId>& TIPOS_ID() {
  using namespace domain;
  static const std::vector<TipoDeId> tipos = {
      {"clientes/", "pk", &Cliente::model_meta()},
      {"vehiculos/", "pk", &Vehiculo::model_meta()},
      {"mantenimientos/", "pk", &RegistroMantenimiento::model_meta()},
      {"ordenes/", "pk", &OrdenReparacion::model_meta()},
      {"ordenes/", "lid", &LineaDocumento::model_meta()},
      {"ordenes/", "pid", &PuntoInspeccion::model_meta()},
      {"ordenes/", "fid", &FotoOrden::model_meta()},
      {"ordenes/", "nid", &NotaOrden::model_meta()},
      {"ordenes/", "tid", &TareaOrden::model_meta()},
      {"presupuestos/", "pk", &Presupuesto::model_meta()},
      {"presupuestos/", "lid", &LineaDocumento::model_meta()},
      {"presupuestos/", "fid", &FotoPresupuesto::model_meta()},
      {"pedidos/", "pk", &PedidoProveedor::model_meta()},
      {"pedidos/", "lid", &LineaPedidoProveedor::model_meta()},
      {"productos/", "pk", &Articulo::model_meta()},
      {"proveedores/", "pk", &Proveedor::model_meta()},
      {"citas/", "pk", &Cita::model_meta()},
      {"bloqueos/", "pk", &BloqueoAgenda::model_meta()},
      {"facturas/", "pk", &Factura::model_meta()},
      {"catalogo/marca/", "pk", &MarcaVehiculo::model_meta()},
      {"catalogo/marca/", "mid", &ModeloVehiculo::model_meta()},
      {"config/usuarios/", "pk", &PerfilUsuario::model_meta()},
      {"config/dispositivos/", "pk", &api::DispositivoSync::model_meta()},
      {"config/familias/", "pk", &FamiliaProducto::model_meta()},
      {"config/ubicaciones/", "pk", &UbicacionProducto::model_meta()},
      {"config/tipos/", "pk", &TipoProducto::model_meta()},
      {"config/branding/imagen/", "pk", &ImagenBranding::model_meta()},
  };
  return tipos;
}

const core::orm::Meta* tipo_de_id(std::string_view path, std::string_view parametro) {
  const TipoDeId* mejor = nullptr;
  for (const auto& t : TIPOS_ID()) {
    if (t.parametro != parametro || path.substr(0, t.prefijo.size()) != t.prefijo) continue;
    if (mejor == nullptr || t.prefijo.size() > mejor->prefijo.size()) mejor = &t;
  }
  return mejor ? mejor->meta : nullptr;
}

std::string sin_tipo(std::string_view path, std::string_view parametro) {
  return "ruta " + std::string(path) + ": el parámetro <uuid:" + std::string(parametro) +
         "> no tiene tipo de registro en TIPOS_ID (rutas_test.cpp); añade su fila";
}

// Every id parameter of the whole table, built or still pending, has its type.
TEST(RutasTaller, EveryIdParameterOfTheTableHasARecordType) {
  for (const auto& f : uitest::RUTAS_STAFF()) {
    for (std::size_t i = f.path.find("<uuid:"); i != std::string::npos; i = f.path.find("<uuid:", i + 1)) {
      const std::string parametro = f.path.substr(i + 6, f.path.find('>', i) - i - 6);
      EXPECT_NE(tipo_de_id(f.path, parametro), nullptr) << sin_tipo(f.path, parametro);
    }
  }
}

class RutasTaller : public uitest::DosTalleres {};

TEST_P(RutasTaller, AnotherWorkshopsIdsAreNotFoundAndChangeNothing) {
  // The fixture holds live rows of every workshop record type in both workshops.
  for (const core::orm::Meta* m : uitest::metas_de_taller()) {
    EXPECT_FALSE(uitest::ids_vivos(*m, a_.taller.id.get()).empty()) << m->label << " sin filas en A";
    EXPECT_FALSE(uitest::ids_vivos(*m, b_.taller.id.get()).empty()) << m->label << " sin filas en B";
  }
  std::map<const core::orm::Meta*, std::vector<core::Uuid>> de_a, de_b;
  for (const auto& t : TIPOS_ID()) {
    de_a[t.meta] = uitest::ids_vivos(*t.meta, a_.taller.id.get());
    de_b[t.meta] = uitest::ids_vivos(*t.meta, b_.taller.id.get());
  }

  auto web = admin_de(a_);
  const uitest::json antes = instantanea();
  int llamadas = 0;
  const http::Routes tabla = ui::urls(engine_);
  for (const auto& e : tabla.entries()) {
    const std::string path = patron(e);
    std::map<std::string, const core::orm::Meta*> tipos;
    for (const auto& s : e.segments) {
      if (s.kind != Kind::uuid) continue;
      tipos[s.text] = tipo_de_id(path, s.text);
      if (tipos[s.text] == nullptr) ADD_FAILURE() << sin_tipo(path, s.text);
    }
    if (tipos.empty() || std::any_of(tipos.begin(), tipos.end(), [](const auto& t) { return t.second == nullptr; }))
      continue;
    // Each id parameter in turn takes each of B's ids; the others keep A's own.
    for (const auto& [ajeno, meta] : tipos) {
      for (const core::Uuid& id_b : de_b.at(meta)) {
        const std::string url = ruta_con(e, [&](const std::string& p) {
          return (p == ajeno ? id_b : de_a.at(tipos.at(p)).front()).str();
        });
        for (const bool post : {false, true}) {
          const http::Response r = post ? web.post(url, {}, {.csrf = true}) : web.get(url);
          ++llamadas;
          EXPECT_TRUE(r.status == 404 || r.status == 405)
              << (post ? "POST " : "GET ") << url << " (" << ajeno << " de B: " << meta->label << ") → " << r.status
              << " " << r.headers.value("Location");
        }
      }
    }
  }
  EXPECT_GT(llamadas, 0);
  EXPECT_EQ(uitest::filas_cambiadas(antes, instantanea()), std::vector<std::string>{});
}

// Ids that travel in the posted form rather than in the path: each of B's
// ids, posted by A's administrator, is not found and changes nothing.
TEST_P(RutasTaller, AnotherWorkshopsPostedIdsAreNotFoundAndChangeNothing) {
  using namespace domain;
  const struct {
    std::string path, campo;
    const core::orm::Meta* meta;
  } rutas[] = {
      {"/avisos/cita/", "vehiculo", &Vehiculo::model_meta()},
      {"/avisos/posponer/", "vehiculo", &Vehiculo::model_meta()},
      {"/avisos/descartar/", "vehiculo", &Vehiculo::model_meta()},
      {"/avisos/reactivar/", "silenciado", &AvisoSilenciado::model_meta()},
  };
  auto web = admin_de(a_);
  const uitest::json antes = instantanea();
  for (const auto& r : rutas) {
    const std::vector<core::Uuid> ids = uitest::ids_vivos(*r.meta, b_.taller.id.get());
    ASSERT_FALSE(ids.empty()) << r.meta->label;
    for (const core::Uuid& id : ids)
      for (const bool htmx : {false, true})
        EXPECT_EQ(web.post(r.path, {{r.campo, id.str()}, {"motivo", "itv"}}, {.csrf = true, .htmx = htmx}).status, 404)
            << r.path << " " << r.campo << "=" << id.str();
  }
  EXPECT_EQ(uitest::filas_cambiadas(antes, instantanea()), std::vector<std::string>{});
}

// Saved import and export templates travel in the form: another workshop's
// one is simply not found (the step goes on as without a template), never
// loaded, and nothing changes.
TEST_P(RutasTaller, AnotherWorkshopsTemplatesAreNotFound) {
  auto web = admin_de(a_);
  const uitest::json antes = instantanea();
  const std::vector<core::Uuid> ids = uitest::ids_vivos(domain::PlantillaImportExport::model_meta(), b_.taller.id.get());
  ASSERT_FALSE(ids.empty());
  for (const core::Uuid& id : ids) {
    const http::Response columnas =
        web.post("/config/importexport/exportar/columnas/", {{"plantilla_export", id.str()}}, {.csrf = true});
    EXPECT_EQ(columnas.status, 200);
    EXPECT_EQ(uitest::contexto(columnas)["plantilla_export_cargada_pk"], "");
    EXPECT_EQ(web.post("/config/importexport/mapeo/", {{"plantilla", id.str()}}, {.csrf = true}).status, 302);
  }
  EXPECT_EQ(uitest::filas_cambiadas(antes, instantanea()), std::vector<std::string>{});
}

VEL_WEB_INSTANTIATE(RutasTaller);

}  // namespace
