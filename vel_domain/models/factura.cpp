#include "vel_domain/models/factura.h"

namespace vel::domain {

const orm::Choices& TipoFactura::choices() {
  static const orm::Choices list{{std::string(F1), "Factura completa"},
                                 {std::string(F2), "Factura simplificada"},
                                 {std::string(F3), "Factura en sustitución de simplificadas"},
                                 {std::string(R1), "Rectificativa (error fundado en derecho y art. 80.1/2/6 LIVA)"},
                                 {std::string(R2), "Rectificativa (art. 80.3, concurso)"},
                                 {std::string(R3), "Rectificativa (art. 80.4, incobrable)"},
                                 {std::string(R4), "Rectificativa (resto)"},
                                 {std::string(R5), "Rectificativa de simplificada"}};
  return list;
}

const orm::Choices& TipoRectificativa::choices() {
  static const orm::Choices list{{std::string(SUSTITUCION), "Por sustitución"},
                                 {std::string(DIFERENCIAS), "Por diferencias"}};
  return list;
}

const orm::Choices& EstadoFactura::choices() {
  static const orm::Choices list{{std::string(EMITIDA), "Emitida"}, {std::string(ANULADA), "Anulada"}};
  return list;
}

const orm::Choices& EstadoCobro::choices() {
  static const orm::Choices list{{std::string(PENDIENTE), "Pendiente"}, {std::string(PAGADA), "Pagada"}};
  return list;
}

const orm::Choices& MedioCobro::choices() {
  static const orm::Choices list{{std::string(EFECTIVO), "Efectivo"},
                                 {std::string(TARJETA), "Tarjeta"},
                                 {std::string(TRANSFERENCIA), "Transferencia"},
                                 {std::string(BIZUM), "Bizum"}};
  return list;
}

void Factura::delete_() const { throw orm::ProtectedError(std::string(kBorradoRehusado)); }

std::string Factura::str() const {
  if (!numero_completo.get().empty()) return numero_completo;
  const auto s = detail::referido(serie);
  return (s ? s->str() : std::string()) + "-" + std::to_string(numero.get());
}

}  // namespace vel::domain
