#pragma once
// The node-local key/value store: infrastructure state of one node (markers
// of commands). Not a BaseModel: no workshop, stamps, tombstone or version,
// and never synchronised.
#include <cstdint>
#include <string>

#include "vel_core/orm/orm.h"
#include "vel_domain/models/util.h"

namespace vel::domain {

namespace orm = core::orm;

class AjusteInterno : public orm::Model<AjusteInterno> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "AjusteInterno",
            .verbose = "Ajuste interno (nodo)",
            .verbose_plural = "Ajustes internos (nodo)"};
  }

  orm::Field<std::int64_t> id{this, "id", orm::auto_id()};
  orm::Field<std::string> clave{this, "clave", orm::text(100).unique()};
  orm::Field<std::string> valor{this, "valor", orm::text(200).blank()};
  // Set to the current time on every save.
  orm::Field<core::Instant> actualizado_en{this, "actualizado_en", orm::instant().dynamic_default().editable(false),
                                           detail::ahora()};

  // "{clave}={first 30 characters of valor}".
  std::string str() const override;

 protected:
  void before_save(const orm::SaveOptions& options) override;
};

}  // namespace vel::domain
