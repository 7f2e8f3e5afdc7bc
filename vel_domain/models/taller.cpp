/*
 * Supplies the allowed values of the workshop's settings, each stored code paired with its Spanish
 * label. The lists are function-local statics, built on the first call and then shared, so records
 * can ask for them at any time without depending on the order in which source files are
 * initialised.
 */
#include "vel_domain/models/taller.h"

namespace vel::domain {

const orm::Choices& ModalidadFacturacion::choices() {
  // The explicit std::string is needed because a string_view does not convert to one implicitly.
  static const orm::Choices list{{std::string(VERIFACTU), "VERI*FACTU (con remisión)"},
                                 {std::string(NO_VERIFACTU), "No verificable"}};
  return list;
}

const orm::Choices& EntornoAEAT::choices() {
  static const orm::Choices list{{std::string(sandbox), "Pruebas (sandbox)"}, {std::string(produccion), "Producción"}};
  return list;
}

const orm::Choices& OrigenFacturacion::choices() {
  static const orm::Choices list{{std::string(pc), "Solo desde el PC del taller"},
                                 {std::string(web), "Solo desde la web"},
                                 {std::string(ambos), "Desde ambos (cada uno con su serie)"}};
  return list;
}

const orm::Choices& TemaVisual::choices() {
  static const orm::Choices list{{std::string(velmora), "Velmora"}, {std::string(sobrio), "Sobrio"}};
  return list;
}

const orm::Choices& EstiloKpis::choices() {
  static const orm::Choices list{
      {std::string(clasico), "Clásico"}, {std::string(a), "Opción A"}, {std::string(b), "Opción B"}};
  return list;
}

const orm::Choices& EstiloInspeccion::choices() {
  static const orm::Choices list{
      {std::string(esquema), "Esquema"}, {std::string(color), "Color"}, {std::string(volumen), "Volumen"}};
  return list;
}

}  // namespace vel::domain
