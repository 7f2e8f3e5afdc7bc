#include "vel_api/ficheros.h"

#include <string>

#include "vel_api/cambios.h"
#include "vel_core/orm/orm.h"

namespace vel::api {

namespace orm = core::orm;

bool RegistroFichero::posee(std::string_view key, const core::Uuid& taller_id) const {
  const orm::Meta* meta = orm::Registry::find(etiqueta);
  if (meta == nullptr) return false;
  auto qs = orm::QuerySet::todos(*meta).using_(db_sync()).filter(
      {{std::string(campo), std::string(key)},
       {clave_tenant == "pk" ? std::string("pk") : std::string("taller"), taller_id}});
  if (exige_vivo) qs = qs.filter({{"borrado_en__isnull", true}});
  return qs.exists();
}

namespace {

// Whether a row of another workshop (of any state) holds the key in a file
// field that travels: keys are not bound to a workshop, so such a key is
// never signed for anyone but its holders, and for them neither while
// another workshop also holds it.
bool en_otro_taller(std::string_view key, const core::Uuid& taller_id) {
  for (const RegistroFichero& entrada : REGISTRO_FICHEROS) {
    const orm::Meta* meta = orm::Registry::find(entrada.etiqueta);
    if (meta == nullptr) continue;
    const std::string tenant = entrada.clave_tenant == "pk" ? "pk" : "taller";
    if (orm::QuerySet::todos(*meta)
            .using_(db_sync())
            .filter({{std::string(entrada.campo), std::string(key)}})
            .exclude({{tenant, taller_id}})
            .exists())
      return true;
  }
  return false;
}

}  // namespace

std::optional<RegistroFichero> propietario_de(std::string_view key, const core::Uuid& taller_id) {
  if (key.empty()) return std::nullopt;
  for (const RegistroFichero& entrada : REGISTRO_FICHEROS) {
    if (entrada.posee(key, taller_id)) return en_otro_taller(key, taller_id) ? std::nullopt : std::optional(entrada);
  }
  return std::nullopt;
}

}  // namespace vel::api
