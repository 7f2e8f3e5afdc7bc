/*
 * Builds a setting's display text and renews its update time before the base save hook runs.
 */
#include "vel_domain/models/ajuste_interno.h"

#include "vel_core/text.h"

namespace vel::domain {

std::string AjusteInterno::str() const { return clave.get() + "=" + core::text::cut(valor.get(), 30); }

void AjusteInterno::before_save(const orm::SaveOptions& options) {
  actualizado_en = core::Instant::now();
  orm::Record::before_save(options);
}

}  // namespace vel::domain
