/*
 * Rejects blank messages, builds a short display text and sets the initial read flags of a message
 * in the customer thread.
 */
#include "vel_domain/models/mensaje.h"

#include "vel_core/errors.h"
#include "vel_core/text.h"

namespace vel::domain {

const orm::Choices& AutorMensaje::choices() {
  static const orm::Choices list{{std::string(cliente), "Cliente"}, {std::string(taller), "Taller"}};
  return list;
}

void MensajeCliente::clean() const {
  // Stripping serves the test only; the stored text keeps its surrounding blanks.
  if (core::text::strip(texto.get()).empty())
    throw core::ValidationError("texto", "El texto del mensaje no puede estar vacío.");
}

std::string MensajeCliente::str() const {
  return "[" + AutorMensaje::choices().label(autor.get()) + "] " + core::text::cut(texto.get(), 60);
}

void MensajeCliente::before_save(const orm::SaveOptions& options) {
  // Updates and flags preset by the caller are left alone. A new message from "taller" gets
  // leido_taller true and leido_cliente false, so it is unread for the customer only.
  if (!is_stored() && !leido_taller && !leido_cliente) {
    if (autor.get() == AutorMensaje::taller) leido_taller = true;
    if (autor.get() == AutorMensaje::cliente) leido_cliente = true;
  }
  // This override replaces the base hook, so the base must be called on every path.
  BaseTenantModel::before_save(options);
}

}  // namespace vel::domain
