#pragma once
// Agenda holds: time the workshop reserves so it is not offered to
// customers, one row per day.
#include <optional>
#include <string>

#include "vel_domain/models/base.h"

namespace vel::domain {

class BloqueoAgenda : public orm::Model<BloqueoAgenda, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "BloqueoAgenda",
            .verbose = "Bloqueo de agenda",
            .verbose_plural = "Bloqueos de agenda",
            .ordering = {"fecha", "hora_inicio"}};
  }

  orm::Field<core::Date> fecha{this, "fecha", orm::date()};
  // None: the whole day is held.
  orm::Field<std::optional<core::TimeOfDay>> hora_inicio{this, "hora_inicio", orm::time().null().blank()};
  // End of the held range, exclusive.
  orm::Field<std::optional<core::TimeOfDay>> hora_fin{this, "hora_fin", orm::time().null().blank()};
  orm::Field<std::string> nota{this, "nota", orm::text(200).blank()};

  bool dia_completo() const { return !hora_inicio->has_value(); }
  // Either time missing: the whole day; else hora_inicio <= franja < hora_fin.
  bool cubre(const core::TimeOfDay& franja) const;
  // "Día completo", or "HH:MM–HH:MM". A hold with a start and no end covers
  // the whole day, and says so.
  std::string etiqueta_rango() const;

  // "Reservado {fecha} · {etiqueta_rango}".
  std::string str() const override;
};

}  // namespace vel::domain
