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

std::optional<RegistroFichero> propietario_de(std::string_view key, const core::Uuid& taller_id) {
  if (key.empty()) return std::nullopt;
  for (const RegistroFichero& entrada : REGISTRO_FICHEROS) {
    if (entrada.posee(key, taller_id)) return entrada;
  }
  return std::nullopt;
}

}  // namespace vel::api
