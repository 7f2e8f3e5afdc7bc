// Convergence of one workshop's rows between a cloud and two desktops, each
// node its own database: edits of one row from the same version end the same
// on every node whichever is pushed first, and an order the cloud renumbers
// keeps the cloud's number and the desktop's later edits on both nodes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "vel_api/aplicar.h"
#include "vel_api/cambios.h"
#include "vel_api/captura.h"
#include "vel_api/tests/fixture_sync.h"

namespace vel::api::pruebas {
namespace {

using nlohmann::json;

// Every node is a separate database, and the router returns activo_, so plain model calls run
// against whichever node is current. Tests move between nodes with en(), carry changes up with
// empujar() and bring them down with tirar(), without HTTP.
class Convergencia : public SyncDb {
 protected:
  void SetUp() override {
    SyncDb::SetUp();
    if (IsSkipped()) return;
    cloud_ = activo_ = alias();
    // Replaces the fixed router set by SyncDb. The lambda reads activo_ at each call, so assigning
    // that member is enough to redirect the next query.
    db::set_router([this](std::string_view, db::Operation) { return activo_; });
    std::vector<const orm::Meta*> metas = domain::domain_metas();
    for (const auto* m : api_metas()) metas.push_back(m);
    for (auto* nodo : {&a_, &b_}) {
      nodos_.push_back(std::make_unique<db::dbtest::TestDatabase>(GetParam()));
      *nodo = nodos_.back()->alias();
      orm::create_tables(metas, *nodo);
      // Each desktop needs its own copy of the workshop under the same id, because the rows saved
      // there refer to it.
      en(*nodo, [&] { aplicar_taller(serializar_taller(uno_), uno_.id.get(), *nodo, /*crear_si_falta=*/true); });
    }
    // Connected last, once the workshop rows are written. The order test relies on the queue
    // starting empty when it counts five verdicts.
    conectar_outbox();
  }
  void TearDown() override {
    desconectar_outbox();
    // Points the router back at the cloud before the desktop databases it might name are
    // destroyed.
    activo_ = cloud_;
    nodos_.clear();
    SyncDb::TearDown();
  }

  // Saves the previous node instead of assuming the cloud, so calls can nest, and restores it when
  // fn throws too. Otherwise later queries would silently run on the wrong database.
  void en(const std::string& nodo, const std::function<void()>& fn) {
    const std::string antes = activo_;
    activo_ = nodo;
    try {
      fn();
    } catch (...) {
      activo_ = antes;
      throw;
    }
    activo_ = antes;
  }

  // The desktop's pending entries to the cloud; the verdicts.
  std::vector<std::string> empujar(const std::string& nodo) {
    std::vector<OutboxEntry> pendientes;
    json cambios = json::array();
    en(nodo, [&] {
      // Creation order matters: a customer has to reach the cloud before the vehicle that refers
      // to it, and a row's creation before its edits.
      pendientes = OutboxEntry::todos().filter({{"estado", "pendiente"}}).order_by({"creado_en"}).all();
      for (const auto& e : pendientes)
        cambios.push_back({{"client_change_id", e.id.get().str()},
                           {"entidad", e.entidad.get()},
                           {"op", e.op.get()},
                           {"payload", e.payload.get()}});
    });
    std::vector<std::string> out;
    en(cloud_, [&] {
      for (const auto& r : aplicar_lote(cambios, uno_.id.get())) out.push_back(r.resultado);
    });
    // Entries are marked as sent whatever their verdict, so the next push carries only what was
    // queued since.
    en(nodo, [&] {
      for (auto& e : pendientes) {
        e.estado = "enviado";
        e.save();
      }
    });
    return out;
  }
  // Takes one page of cloud changes from the desktop's own cursor. A desktop not yet in the map
  // starts at 0, since operator[] creates the entry.
  void tirar(const std::string& nodo) {
    std::int64_t& cursor = cursores_[nodo];
    PaginaPull pagina;
    en(cloud_, [&] { pagina = cambios_desde(uno_.id.get(), cursor); });
    json cambios = json::array();
    for (const auto& c : pagina.cambios) cambios.push_back(c.to_json());
    en(nodo, [&] { aplicar_pull_local(cambios, uno_.id.get()); });
    // Moved only after the page has been applied, so a throw above leaves the cursor where it was.
    cursor = pagina.cursor;
  }
  // Serialises the row inside en(), so two nodes can be compared on all serialised fields at once.
  template <class T>
  json fila(const std::string& nodo, const Uuid& id) {
    json out;
    en(nodo, [&] { out = serializar_fila(T::todos().get({{"pk", id}})); });
    return out;
  }
  template <class T>
  T leer(const std::string& nodo, const Uuid& id) {
    std::optional<T> out;
    en(nodo, [&] { out = T::todos().get({{"pk", id}}); });
    return std::move(*out);
  }

  // Saves on the node that is current at the call: the cloud by default, a desktop inside en().
  static domain::Vehiculo vehiculo(const domain::Cliente& c, const std::string& matricula) {
    domain::Vehiculo v;
    v.taller = c.taller.id();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.save();
    return v;
  }

  std::string activo_, cloud_, a_, b_;
  std::vector<std::unique_ptr<db::dbtest::TestDatabase>> nodos_;
  std::map<std::string, std::int64_t> cursores_;
};

TEST_P(Convergencia, TwoDesktopsEditingOneRowFromTheSameVersionEndTheSame) {
  struct Caso {
    bool a_primero;
    bool b_borra;
  };
  // The cases share the databases, but each creates a customer with a new id, so they don't
  // disturb one another.
  for (const Caso k : {Caso{true, false}, Caso{false, false}, Caso{true, true}, Caso{false, true}}) {
    SCOPED_TRACE(std::string(k.a_primero ? "A primero" : "B primero") + (k.b_borra ? ", B borra" : ""));
    Uuid id;
    en(a_, [&] { id = cliente(uno_, "Original").id.get(); });
    empujar(a_);
    tirar(b_);
    en(a_, [&] {
      auto c = domain::Cliente::todos().get({{"pk", id}});
      c.nombre = "Editado en A";
      c.save();
    });
    // B edits after A and before either has pushed, so both start from the same version and only
    // the push order varies.
    en(b_, [&] {
      auto c = domain::Cliente::todos().get({{"pk", id}});
      if (k.b_borra) {
        c.soft_delete();
      } else {
        c.nombre = "Editado en B";
        c.save();
      }
    });
    // With {false, true}, B's deletion reaches the cloud first and A's older edit arrives second;
    // it must not revive the row.
    if (k.a_primero) {
      empujar(a_);
      empujar(b_);
    } else {
      empujar(b_);
      empujar(a_);
    }
    tirar(a_);
    tirar(b_);

    // B's edit is the later one: it wins on every node.
    const auto nube = leer<domain::Cliente>(cloud_, id);
    EXPECT_EQ(nube.esta_borrado(), k.b_borra);
    for (const std::string& nodo : {a_, b_}) {
      const auto copia = leer<domain::Cliente>(nodo, id);
      EXPECT_EQ(copia.esta_borrado(), k.b_borra) << nodo;
      EXPECT_EQ(copia.version_fila.get(), nube.version_fila.get()) << nodo;
      // Deleted rows are compared only by tombstone and version, edited ones by their whole
      // content.
      if (!k.b_borra) {
        EXPECT_EQ(fila<domain::Cliente>(nodo, id), fila<domain::Cliente>(cloud_, id)) << nodo;
      }
    }
    if (!k.b_borra) {
      EXPECT_EQ(nube.nombre.get(), "Editado en B");
    }
  }
}

// The desktop numbers its orders 1 and 2 while offline, and both are taken in the cloud. They
// become 3 and 4 there, and edits made before and after the desktop learns this must survive.
TEST_P(Convergencia, RenumberedOrdersKeepTheCloudsNumbersAndTheDesktopsEdits) {
  // The cloud already holds numbers 1 and 2 of this workshop.
  const auto cloud_c = cliente(uno_, "En el cloud");
  const auto cloud_v = vehiculo(cloud_c, "1111AAA");
  for (std::int64_t n : {1, 2}) {
    domain::OrdenReparacion p;
    p.taller = uno_.id.get();
    p.cliente = cloud_c.id.get();
    p.vehiculo = cloud_v.id.get();
    p.numero = n;
    p.save();
  }
  auto editar = [&](const Uuid& id, const std::string& texto) {
    en(a_, [&] {
      auto o = domain::OrdenReparacion::todos().get({{"pk", id}});
      o.diagnostico = texto;
      o.save();
    });
  };
  Uuid uno, dos;
  en(a_, [&] {
    const auto c = cliente(uno_, "Ana");
    const auto v = vehiculo(c, "2222BBB");
    for (auto [n, id] : {std::pair{1, &uno}, std::pair{2, &dos}}) {
      domain::OrdenReparacion o;
      o.taller = uno_.id.get();
      o.cliente = c.id.get();
      o.vehiculo = v.id.get();
      o.numero = n;
      o.save();
      *id = o.id.get();
    }
  });
  // The first order is edited before its creation reaches the cloud.
  editar(uno, "Primera edición");
  // One verdict each for the customer, the vehicle, the two orders and the edit of the first
  // order.
  EXPECT_EQ(empujar(a_), (std::vector<std::string>{"aplicado", "aplicado", "aplicado", "aplicado", "aplicado"}));
  // The second one after, and the desktop pulls before pushing that edit.
  editar(dos, "Primera edición");
  tirar(a_);
  EXPECT_EQ(leer<domain::OrdenReparacion>(a_, uno).numero.get(), 3);
  // This order still has an unsent edit, yet the pull replaces its number 2 with 4.
  EXPECT_EQ(leer<domain::OrdenReparacion>(a_, dos).numero.get(), 4);
  // A single verdict also shows that the rows written by the pull were not queued as new desktop
  // changes.
  EXPECT_EQ(empujar(a_), std::vector<std::string>{"aplicado"});
  editar(uno, "Segunda edición");
  editar(dos, "Segunda edición");
  EXPECT_EQ(empujar(a_), (std::vector<std::string>{"aplicado", "aplicado"}));
  tirar(a_);

  // Pushing the later edits must neither restore numbers 1 and 2 nor renumber again.
  for (const auto& [id, numero] : {std::pair{uno, 3}, std::pair{dos, 4}}) {
    const auto nube = leer<domain::OrdenReparacion>(cloud_, id);
    EXPECT_EQ(nube.numero.get(), numero);
    EXPECT_EQ(nube.diagnostico.get(), "Segunda edición");
    EXPECT_EQ(fila<domain::OrdenReparacion>(a_, id), fila<domain::OrdenReparacion>(cloud_, id));
  }
}

VEL_DB_INSTANTIATE(Convergencia);

}  // namespace
}  // namespace vel::api::pruebas
