/*
 * Holds the labelled choices for an appointment's state, origin and reason, the test for an open
 * state, and the text form. Each choice list is a function-local static, so the fields in cita.h
 * can use it while they are being declared.
 */
#include "vel_domain/models/cita.h"

namespace vel::domain {

const orm::Choices& EstadoCita::choices() {
  static const orm::Choices list{{std::string(solicitada), "Solicitada"},
                                 {std::string(propuesta), "Propuesta por el taller"},
                                 {std::string(pendiente), "Pendiente de confirmar"},
                                 {std::string(confirmada), "Confirmada"},
                                 {std::string(cumplida), "Cumplida"},
                                 {std::string(cancelada), "Cancelada"}};
  return list;
}

const orm::Choices& OrigenCita::choices() {
  static const orm::Choices list{{std::string(taller), "Taller"}, {std::string(portal), "Portal del cliente"}};
  return list;
}

const orm::Choices& MotivoCita::choices() {
  static const orm::Choices list{{std::string(itv), "ITV"},
                                 {std::string(revision), "Revisión"},
                                 {std::string(reparacion), "Reparación"},
                                 {std::string(otro), "Otro"}};
  return list;
}

bool Cita::abierta() const {
  const std::string& e = estado;
  // The open states are listed by name, so a state added to EstadoCita counts as closed until it
  // is added here too.
  return e == EstadoCita::solicitada || e == EstadoCita::propuesta || e == EstadoCita::pendiente ||
         e == EstadoCita::confirmada;
}

std::string Cita::str() const {
  std::string quien;
  // The customer is used only when no vehicle is linked. If a linked vehicle cannot be loaded, the
  // text ends with an empty last part.
  if (vehiculo.has_value()) {
    if (auto v = detail::referido(vehiculo)) quien = v->matricula;
  } else if (auto c = detail::referido(cliente)) {
    quien = c->str();
  }
  return fecha->iso() + " · " + MotivoCita::choices().label(motivo.get()) + " · " + quien;
}

}  // namespace vel::domain
