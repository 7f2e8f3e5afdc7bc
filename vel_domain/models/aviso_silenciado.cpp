/*
 * Labels the two kinds of silence and renders a silenced reminder from its kind's label, its
 * reason and its vehicle id.
 */
#include "vel_domain/models/aviso_silenciado.h"

#include "vel_domain/models/util.h"

namespace vel::domain {

const orm::Choices& TipoSilencio::choices() {
  static const orm::Choices list{{std::string(pospuesto), "Pospuesto"}, {std::string(descartado), "Descartado"}};
  return list;
}

std::string AvisoSilenciado::str() const {
  return TipoSilencio::choices().label(tipo.get()) + " · " + motivo.get() + " · " + detail::id_texto(vehiculo);
}

}  // namespace vel::domain
