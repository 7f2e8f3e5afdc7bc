/*
 * Labels the maintenance kinds and composes a record's display text from its kind, its vehicle's
 * plate and its date.
 */
#include "vel_domain/models/mantenimiento.h"

namespace vel::domain {

const orm::Choices& TipoMantenimiento::choices() {
  static const orm::Choices list{{std::string(cambio_aceite), "Cambio de aceite"},
                                 {std::string(revision), "Revisión general"},
                                 {std::string(frenos), "Frenos"},
                                 {std::string(neumaticos), "Neumáticos"},
                                 {std::string(distribucion), "Distribución"},
                                 {std::string(itv), "ITV"},
                                 {std::string(otro), "Otro"}};
  return list;
}

std::string RegistroMantenimiento::str() const {
  // The plate lives on the vehicle, so the reference is resolved first. If that yields nothing,
  // the plate part stays empty but both separators remain, as in "Frenos ·  · " followed by the
  // date.
  const auto v = detail::referido(vehiculo);
  return TipoMantenimiento::choices().label(tipo.get()) + " · " + (v ? v->matricula.get() : std::string()) + " · " +
         fecha->iso();
}

}  // namespace vel::domain
