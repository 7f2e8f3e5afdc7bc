/*
 * Supplies the choice lists of the vehicle columns and the text form of a vehicle. Each list is
 * built on its first use and the same object is returned from then on, so callers may keep the
 * reference.
 */
#include "vel_domain/models/vehiculo.h"

#include "vel_core/text.h"

namespace vel::domain {

const orm::Choices& Combustible::choices() {
  static const orm::Choices list{{std::string(gasolina), "Gasolina"},
                                 {std::string(diesel), "Diésel"},
                                 {std::string(hibrido), "Híbrido"},
                                 {std::string(hibrido_enchufable), "Híbrido enchufable"},
                                 {std::string(electrico), "Eléctrico"},
                                 {std::string(glp), "GLP"},
                                 {std::string(gnc), "GNC"},
                                 {std::string(otro), "Otro"}};
  return list;
}

const orm::Choices& DistintivoAmbiental::choices() {
  static const orm::Choices list{{std::string(CERO_AZUL), "0 (azul)"},
                                 {std::string(ECO), "ECO"},
                                 {std::string(C_VERDE), "C (verde)"},
                                 {std::string(B_AMARILLO), "B (amarillo)"},
                                 {std::string(SIN), "Sin distintivo"}};
  return list;
}

const orm::Choices& FuenteAutocompletado::choices() {
  static const orm::Choices list{{std::string(api_matricula), "API de matrícula"}, {std::string(manual), "Manual"}};
  return list;
}

const orm::Choices& Carroceria::choices() {
  static const orm::Choices list{{std::string(turismo), "Turismo"},
                                 {std::string(turismo_pequeno), "Turismo pequeño"},
                                 {std::string(suv), "SUV / Todocamino"},
                                 {std::string(furgoneta), "Furgoneta"}};
  return list;
}

std::string Vehiculo::str() const {
  // The make and model may both be empty, which would leave blanks at the end. With plate
  // "1234ABC" and only a make "X", the joined text "1234ABC · X " becomes "1234ABC · X"; with
  // neither, it becomes "1234ABC ·", as only white space is trimmed. The get() calls give real
  // strings for the + operators to join.
  return core::text::rstrip(matricula.get() + " · " + marca.get() + " " + modelo.get());
}

}  // namespace vel::domain
