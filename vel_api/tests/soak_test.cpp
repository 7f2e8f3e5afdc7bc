// Convergence soak in the test deployment's shape: a cloud holding two
// workshops and two desktops of the first, each node making random creates,
// edits and deletes of customers, vehicles and brands with their logo files,
// and repair orders numbered after each node's last, with lines
// while the desktops' passes go
// through a transport that drops requests, drops replies after the cloud
// applied them, delivers twice and cuts passes short. Then the faults stop,
// passes run until nothing moves, and every synchronised row and every file
// must be the same on all three nodes, nothing of the second workshop may have reached a
// desktop and no outbox entry may have ended muerto.
//
// The short seeded run is part of the test command; VEL_SOAK_SEMILLA and
// VEL_SOAK_CAMBIOS choose another seed and length (bench/sync_soak.sh).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vel_api/captura.h"
#include "vel_api/transferencia.h"
#include "vel_api/cambios.h"
#include "vel_api/enrutado.h"
#include "vel_api/tests/fixture_sync.h"
#include "vel_api/views.h"
#include "vel_api/worker.h"
#include "vel_core/http/router.h"
#include "vel_core/http/test_client.h"
#include "vel_core/settings.h"
#include "vel_core/storage/storage.h"
#include "vel_domain/models/catalogo.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/orden.h"

namespace vel::api::pruebas {
namespace {

using nlohmann::json;
namespace http = core::http;

std::int64_t entorno(const char* nombre, std::int64_t defecto) {
  const char* v = std::getenv(nombre);
  return v && *v ? std::strtoll(v, nullptr, 10) : defecto;
}

// The cloud's object storage: a folder whose signed addresses are
// "firmado://{key}" (the in-process transport moves the bytes itself).
class AlmacenFirmado : public core::storage::SigningStorage {
 public:
  explicit AlmacenFirmado(std::filesystem::path raiz) : raiz_(std::move(raiz)) {}
  std::string open(std::string_view name) const override {
    std::ifstream in(raiz_ / std::string(name), std::ios::binary);
    if (!in) throw core::storage::FileNotFound(std::string(name));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void remove(std::string_view name) override { std::filesystem::remove(raiz_ / std::string(name)); }
  bool exists(std::string_view name) const override { return std::filesystem::exists(raiz_ / std::string(name)); }
  std::uint64_t size(std::string_view name) const override { return std::filesystem::file_size(raiz_ / std::string(name)); }
  std::string url(std::string_view name) const override { return "firmado://" + std::string(name); }
  std::string url(std::string_view name, const core::storage::Params&, std::optional<std::chrono::seconds>,
                  std::string_view) const override {
    return url(name);
  }
  std::string signed_upload_url(std::string_view name, std::optional<std::chrono::seconds>,
                                std::string_view) const override {
    return url(name);
  }

 protected:
  bool write(const std::string& name, std::string_view bytes, std::string_view, bool exclusive) override {
    const auto destino = raiz_ / name;
    if (exclusive && std::filesystem::exists(destino)) return false;
    std::filesystem::create_directories(destino.parent_path());
    std::ofstream(destino, std::ios::binary) << bytes;
    return true;
  }

 private:
  std::filesystem::path raiz_;
};

// The cloud's /sync/ routes called in-process, the whole exchange on the
// separate databases; faults chosen by the soak's random source.
class TransporteEnProceso : public Transporte {
 public:
  TransporteEnProceso(std::string taller_id, std::mt19937_64& azar, bool fallos, const json& ajustes_cloud)
      : taller_id_(std::move(taller_id)), azar_(azar), fallos_(fallos), ajustes_cloud_(ajustes_cloud) {
    http::Routes raiz;
    raiz.include("sync/", urls(), "vel_api");
    router_ = std::make_shared<const http::Router>(raiz);
  }

  json push(const std::vector<CambioPush>& cambios) override {
    json cuerpo{{"cambios", json::array()}};
    for (const auto& c : cambios) cuerpo["cambios"].push_back(c.to_json());
    const json r = llamar("POST", "/sync/push", cuerpo.dump());
    return r.at("resultados");
  }
  RespuestaPull pull(std::int64_t desde) override {
    const json r = llamar("GET", "/sync/pull?desde=" + std::to_string(desde), "");
    return {.cambios = r.at("cambios"), .cursor = r.at("cursor").get<std::int64_t>()};
  }
  std::string url_subida_foto(const std::string& key) override {
    return llamar("POST", "/sync/fotos/url-subida", json{{"key", key}}.dump()).at("url");
  }
  std::string url_descarga_foto(const std::string& key) override {
    return llamar("GET", "/sync/fotos/url-descarga?key=" + key, "").at("url");
  }
  void subir_bytes(const std::string& url, const std::string& datos, std::string_view content_type) override {
    if (toca(10)) throw ErrorTransporte("Fallo de red subiendo el fichero");
    if (content_type.empty()) throw ErrorTransporte("S3 respondió 403 al subir el fichero");
    core::ScopedSettings cloud{core::Settings(ajustes_cloud_)};
    core::storage::default_storage()->save(url.substr(10), datos);
  }
  std::string descargar_bytes(const std::string& url) override {
    if (toca(10)) throw ErrorTransporte("Fallo de red descargando el fichero");
    core::ScopedSettings cloud{core::Settings(ajustes_cloud_)};
    return core::storage::default_storage()->open(url.substr(10));
  }

  int fallos_inyectados = 0;

 private:
  bool toca(int por_cien) { return fallos_ && std::uniform_int_distribution<int>(1, 100)(azar_) <= por_cien; }

  json una_vez(std::string_view metodo, const std::string& destino, const std::string& cuerpo) {
    UsarDbSeparada separada;
    core::ScopedSettings cloud{core::Settings(ajustes_cloud_)};
    http::TestClient cliente([r = router_](http::Request& req) { return r->dispatch(req); });
    const http::Response resp =
        cliente.request(metodo, destino, cuerpo, cuerpo.empty() ? "" : "application/json", {{"X-Taller-Id", taller_id_}});
    if (resp.status != 200) throw ErrorTransporte("El cloud respondió " + std::to_string(resp.status));
    return json::parse(resp.body);
  }

  json llamar(std::string_view metodo, const std::string& destino, const std::string& cuerpo) {
    if (toca(10)) {
      ++fallos_inyectados;
      throw ErrorTransporte("Fallo de red: petición perdida");
    }
    json r = una_vez(metodo, destino, cuerpo);
    if (toca(10)) {
      ++fallos_inyectados;
      throw ErrorTransporte("Fallo de red: respuesta perdida tras aplicar");
    }
    if (toca(10)) {
      ++fallos_inyectados;
      r = una_vez(metodo, destino, cuerpo);  // delivered twice
    }
    return r;
  }

  std::string taller_id_;
  std::mt19937_64& azar_;
  bool fallos_;
  json ajustes_cloud_;
  std::shared_ptr<const http::Router> router_;
};

struct Nodo {
  std::string nombre;
  std::string alias;
  bool cloud = false;
  std::filesystem::path media{};
};

class SoakConvergencia : public SyncDb {
 protected:
  void SetUp() override {
    SyncDb::SetUp();
    if (IsSkipped()) return;
    core::storage::register_storage("prueba_firmada", [](const core::Settings& s) {
      return std::make_shared<AlmacenFirmado>(s.str("MEDIA_ROOT"));
    });
    const auto carpeta = [] {
      auto p = std::filesystem::temp_directory_path() / db::dbtest::unique_name("vel_soak_media_");
      std::filesystem::create_directories(p);
      return p;
    };
    cloud_ = {"cloud", alias(), true, carpeta()};
    for (auto* d : {&a_, &b_}) {
      bases_.push_back(std::make_unique<db::dbtest::TestDatabase>(GetParam()));
      *d = {d == &a_ ? "escritorio A" : "escritorio B", bases_.back()->alias(), false, carpeta()};
      std::vector<const orm::Meta*> metas = domain::domain_metas();
      for (const auto* m : api_metas()) metas.push_back(m);
      metas.push_back(&Muestra::model_meta());
      orm::create_tables(metas, d->alias);
    }
    // The fixture made both workshops on the cloud without ledger rows:
    // annotate them as the cloud's own changes.
    actuar(cloud_);
    anotar_cambio_local_servidor(uno_, OpSync::upsert);
    anotar_cambio_local_servidor(dos_, OpSync::upsert);
  }
  void TearDown() override {
    establecer_fabrica_transporte(nullptr);
    desconectar_outbox();
    desconectar_anotador();
    desconectar_captura_fotos();
    db::set_router(nullptr);
    ajustes_.reset();
    bases_.clear();
    std::error_code ec;
    for (const Nodo* n : {&cloud_, &a_, &b_})
      if (!n->media.empty()) std::filesystem::remove_all(n->media, ec);
    SyncDb::TearDown();
  }

  // Every read and write from now on is the node's.
  json ajustes_de(const Nodo& n) const {
    json s{{"SYNC_REMOTE_URL", "https://cloud.test"}, {"VEL_TALLER_ID", uno_.id.get().str()},
           {"MEDIA_ROOT", n.media.string()}};
    if (n.cloud) {
      s["VEL_ANOTAR_CAMBIOS_LOCALES"] = {"*"};
      s["DEFAULT_FILE_STORAGE"] = "prueba_firmada";
    } else {
      s["VEL_OUTBOX_ACTIVO"] = true;
    }
    return s;
  }

  void actuar(const Nodo& n) {
    ajustes_.reset();
    // The download lists are the process's, and here two desktops share it.
    olvidar_descargas(uno_.id.get());
    if (n.cloud) {
      desconectar_outbox();
      desconectar_captura_fotos();
      conectar_anotador();
    } else {
      desconectar_anotador();
      conectar_outbox();
      conectar_captura_fotos();
    }
    ajustes_ = std::make_unique<core::ScopedSettings>(core::Settings(ajustes_de(n)));
    db::set_router(RutaSync(n.alias, cloud_.alias));
  }

  void pasada(const Nodo& d, bool fallos) {
    actuar(d);
    establecer_fabrica_transporte([this, fallos](const std::string&, const std::string& taller, const std::string&) {
      auto t = std::make_unique<TransporteEnProceso>(taller, azar_, fallos, ajustes_de(cloud_));
      return t;
    });
    // Each pass may start at once: the backoff is the worker's, not the soak's.
    LocalSyncState::todos().update({{"proximo_intento_en", orm::Value{}}});
    ejecutar_una_pasada();
  }

  // One random change on the node, in workshop `t`.
  void cambio_al_azar(const Nodo& n, const Uuid& t) {
    actuar(n);
    const auto vivos = domain::Cliente::todos().filter({{"taller", t}, {"borrado_en__isnull", true}}).all();
    const auto vehiculos = domain::Vehiculo::todos().filter({{"taller", t}, {"borrado_en__isnull", true}}).all();
    const int op = std::uniform_int_distribution<int>(0, 9)(azar_);
    const auto elegir = [&](const auto& v) { return std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(azar_); };
    if (op == 0 || vivos.empty()) {
      domain::Cliente c;
      c.taller = t;
      c.nombre = "Cliente " + std::to_string(++contador_);
      c.save();
    } else if (op == 1 || op == 2) {
      domain::Cliente c = vivos[elegir(vivos)];
      c.telefono = "6" + std::to_string(10000000 + ++contador_);
      c.notas = n.nombre;
      c.save();
    } else if (op == 3) {
      domain::Vehiculo v;
      v.taller = t;
      v.cliente = vivos[elegir(vivos)].id.get();
      v.matricula = std::to_string(1000 + ++contador_) + "BCD";
      v.save();
    } else if (op == 4 && !vehiculos.empty()) {
      domain::Vehiculo v = vehiculos[elegir(vehiculos)];
      v.modelo = "Modelo " + std::to_string(++contador_);
      v.save();
    } else if (op == 5 && !vehiculos.empty()) {
      domain::Vehiculo v = vehiculos[elegir(vehiculos)];
      v.soft_delete();
    } else if (op == 7 && !vehiculos.empty()) {
      // A repair order numbered after this node's last: two desktops take
      // the same number, which the cloud renumbers.
      const domain::Vehiculo& v = vehiculos[elegir(vehiculos)];
      std::int64_t numero = 0;
      for (const auto& o : domain::OrdenReparacion::todos().filter({{"taller", t}}).all())
        numero = std::max(numero, o.numero.get());
      domain::OrdenReparacion o;
      o.taller = t;
      o.cliente = v.cliente.id();
      o.vehiculo = v.id.get();
      o.numero = numero + 1;
      o.save();
    } else if (op == 8) {
      const auto ordenes = domain::OrdenReparacion::todos().filter({{"taller", t}, {"borrado_en__isnull", true}}).all();
      if (!ordenes.empty()) {
        domain::OrdenReparacion o = ordenes[elegir(ordenes)];
        o.diagnostico = "Diagnóstico " + std::to_string(++contador_) + " en " + n.nombre;
        o.save();
      }
    } else if (op == 9) {
      // A line on one of the workshop's live orders.
      const auto ordenes = domain::OrdenReparacion::todos().filter({{"taller", t}, {"borrado_en__isnull", true}}).all();
      if (!ordenes.empty()) {
        domain::LineaDocumento l;
        l.taller = t;
        l.orden_reparacion = ordenes[elegir(ordenes)].id.get();
        l.descripcion = "Línea " + std::to_string(++contador_) + " en " + n.nombre;
        l.save();
      }
    } else if (op == 6) {
      // A brand with its logo: the bytes in the node's storage, then the row.
      const std::string n_marca = std::to_string(++contador_);
      const std::string key = core::storage::default_storage()->save("marcas/logos/" + n_marca + ".png",
                                                                     "PNG " + n_marca + " " + n.nombre);
      domain::MarcaVehiculo m;
      m.taller = t;
      m.nombre = "Marca " + n_marca;
      m.logo = key;
      m.save();
    }
    ++aplicados_;
  }

  // A tombstone carries only its deletion (time, version, stamp): a dead
  // row is compared on those, its other fields being whatever each node last
  // saw of it.
  static json comparable(json fila) {
    if (fila.value("borrado_en", json()).is_null()) return fila;
    return {{"id", fila["id"]},
            {"borrado_en", fila["borrado_en"]},
            {"version_fila", fila["version_fila"]},
            {"actualizado_en", fila["actualizado_en"]}};
  }

  // Every synchronised row of workshop `t` on the node, by label and id.
  std::map<std::string, json> filas(const Nodo& n, const Uuid& t) {
    actuar(n);
    std::map<std::string, json> out;
    for (const auto& c : domain::Cliente::todos().filter({{"taller", t}}).all())
      out["Cliente " + c.id.get().str()] = comparable(serializar_fila(c));
    for (const auto& v : domain::Vehiculo::todos().filter({{"taller", t}}).all())
      out["Vehiculo " + v.id.get().str()] = comparable(serializar_fila(v));
    for (const auto& o : domain::OrdenReparacion::todos().filter({{"taller", t}}).all())
      out["OrdenReparacion " + o.id.get().str()] = comparable(serializar_fila(o));
    for (const auto& l : domain::LineaDocumento::todos().filter({{"taller", t}}).all())
      out["LineaDocumento " + l.id.get().str()] = comparable(serializar_fila(l));
    for (const auto& m : domain::MarcaVehiculo::todos().filter({{"taller", t}}).all()) {
      json fila = serializar_fila(m);
      // The file itself, as this node's storage holds it.
      const std::string key = m.logo.get().value_or("");
      const auto st = core::storage::default_storage();
      fila["bytes_del_fichero"] = !key.empty() && st->exists(key) ? json(st->open(key)) : json(nullptr);
      out["MarcaVehiculo " + m.id.get().str()] = std::move(fila);
    }
    for (const auto& w : domain::Taller::todos().filter({{"pk", t}}).all()) out["Taller"] = serializar_taller(w);
    return out;
  }

  std::int64_t pendientes(const Nodo& d) {
    actuar(d);
    const std::vector<orm::Value> estados{std::string(EstadoOutbox::pendiente), std::string(EstadoOutbox::error)};
    return OutboxEntry::todos().filter({orm::Lookup("estado__in", estados)}).count();
  }

  Nodo cloud_, a_, b_;
  std::vector<std::unique_ptr<db::dbtest::TestDatabase>> bases_;
  std::unique_ptr<core::ScopedSettings> ajustes_;
  std::mt19937_64 azar_;
  int contador_ = 0;
  int aplicados_ = 0;
};

// The rows that differ, each with the fields that differ.
std::string diferencias(const std::map<std::string, json>& a, const std::map<std::string, json>& b) {
  std::string out;
  std::map<std::string, std::pair<json, json>> todas;
  for (const auto& [k, v] : a) todas[k].first = v;
  for (const auto& [k, v] : b) todas[k].second = v;
  for (const auto& [k, par] : todas) {
    if (par.first == par.second) continue;
    out += "\n  " + k + ":";
    if (!par.first.is_object() || !par.second.is_object()) {
      out += par.first.is_object() ? " solo en el primero" : " solo en el segundo";
      continue;
    }
    out += " (version_fila " + par.first.value("version_fila", json()).dump() + "/" +
           par.second.value("version_fila", json()).dump() + ")";
    for (const auto& [campo, valor] : par.first.items())
      if (par.second.value(campo, json()) != valor)
        out += " " + campo + "=" + valor.dump() + "/" + par.second.value(campo, json()).dump();
  }
  return out;
}

TEST_P(SoakConvergencia, ThreeNodesConvergeAfterRandomChangesThroughAFaultyTransport) {
  const auto semilla = static_cast<std::uint64_t>(entorno("VEL_SOAK_SEMILLA", 20261227));
  const std::int64_t cambios = entorno("VEL_SOAK_CAMBIOS", 300);
  azar_.seed(semilla);
  SCOPED_TRACE("semilla " + std::to_string(semilla));

  // Both desktops receive the workshop before they edit.
  for (int i = 0; i < 3; ++i) {
    pasada(a_, false);
    pasada(b_, false);
  }
  const Nodo* nodos[] = {&cloud_, &a_, &b_};
  for (std::int64_t i = 0; i < cambios; ++i) {
    const Nodo& n = *nodos[std::uniform_int_distribution<int>(0, 2)(azar_)];
    cambio_al_azar(n, uno_.id.get());
    if (std::uniform_int_distribution<int>(0, 9)(azar_) == 0) cambio_al_azar(cloud_, dos_.id.get());
    if (std::uniform_int_distribution<int>(0, 2)(azar_) == 0) pasada(std::uniform_int_distribution<int>(0, 1)(azar_) ? a_ : b_, true);
  }

  // Faults off: passes until nothing is left to send and a round changes nothing.
  int rondas = 0;
  for (std::map<std::string, json> antes; rondas < 40; ++rondas) {
    pasada(a_, false);
    pasada(b_, false);
    const auto ahora = filas(cloud_, uno_.id.get());
    if (pendientes(a_) == 0 && pendientes(b_) == 0 && ahora == antes) break;
    antes = ahora;
  }
  pasada(a_, false);
  pasada(b_, false);

  const auto en_cloud = filas(cloud_, uno_.id.get());
  const auto en_a = filas(a_, uno_.id.get());
  const auto en_b = filas(b_, uno_.id.get());
  std::cout << "[soak] semilla=" << semilla << " cambios aplicados=" << aplicados_ << " filas comparadas="
            << en_cloud.size() << " rondas hasta la calma=" << rondas << std::endl;
  EXPECT_LT(rondas, 40);
  EXPECT_TRUE(en_a == en_cloud) << "escritorio A / cloud:" << diferencias(en_a, en_cloud);
  EXPECT_TRUE(en_b == en_cloud) << "escritorio B / cloud:" << diferencias(en_b, en_cloud);
  for (const Nodo* d : {&a_, &b_}) {
    EXPECT_TRUE(filas(*d, dos_.id.get()).empty()) << d->nombre;
    actuar(*d);
    EXPECT_EQ(OutboxEntry::todos().filter({{"estado", std::string(EstadoOutbox::muerto)}}).count(), 0) << d->nombre;
  }
}

VEL_DB_INSTANTIATE(SoakConvergencia);

}  // namespace
}  // namespace vel::api::pruebas
