// Ownership of file keys before the cloud signs an address: a key held by a
// row of another workshop is never signed, for either workshop.
#include "vel_api/ficheros.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vel_api/tests/fixture_sync.h"

namespace vel::api::pruebas {
namespace {

class Ficheros : public SyncDb {
 protected:
  static void logo_taller(domain::Taller& t, const std::string& key) {
    t.logo = key;
    t.save();
  }
  static domain::MarcaVehiculo marca(const domain::Taller& t, const std::string& key) {
    domain::MarcaVehiculo m;
    m.taller = t.id.get();
    m.nombre = "Marca " + key;
    m.logo = key;
    m.save();
    return m;
  }
  static std::string dueno(const std::string& key, const domain::Taller& t) {
    const auto e = propietario_de(key, t.id.get());
    return e ? std::string(e->etiqueta) : "-";
  }
};

TEST_P(Ficheros, AKeyHeldByAnotherWorkshopIsNeverSigned) {
  logo_taller(uno_, "taller/logo/propio.png");
  marca(uno_, "marcas/logos/solo_uno.png");
  logo_taller(dos_, "taller/logo/logo.png");
  marca(uno_, "taller/logo/logo.png");  // the same key in both workshops
  auto borrada = marca(dos_, "marcas/logos/borrada.png");
  borrada.soft_delete();
  marca(uno_, "marcas/logos/borrada.png");

  struct Caso {
    std::string key;
    std::string uno, dos;
  };
  for (const Caso& k : {Caso{"taller/logo/propio.png", "vel_domain.Taller", "-"},
                        Caso{"marcas/logos/solo_uno.png", "vel_domain.MarcaVehiculo", "-"},
                        Caso{"taller/logo/logo.png", "-", "-"},
                        Caso{"marcas/logos/borrada.png", "-", "-"},  // tombstones count as holders
                        Caso{"", "-", "-"}}) {
    EXPECT_EQ(dueno(k.key, uno_), k.uno) << k.key;
    EXPECT_EQ(dueno(k.key, dos_), k.dos) << k.key;
  }
}

VEL_DB_INSTANTIATE(Ficheros);

}  // namespace
}  // namespace vel::api::pruebas
