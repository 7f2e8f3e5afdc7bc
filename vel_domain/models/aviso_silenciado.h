/*
 * Declares the record that keeps a service reminder hidden for one vehicle and reason, with the
 * reasons and kinds it uses.
 */
#pragma once
// Service reminders the workshop postponed or dismissed, per (vehicle, reason).
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::domain {

// Reminder reasons, shared with the reminder screen (plain texts).
inline constexpr std::string_view MOTIVO_ITV = "itv";
inline constexpr std::string_view MOTIVO_REVISION = "revision";
// The size is written out: adding a third reason without raising the 2 fails to compile, and
// raising it alone leaves an empty entry.
inline constexpr std::array<std::string_view, 2> MOTIVOS_AVISO{MOTIVO_ITV, MOTIVO_REVISION};

struct TipoSilencio {
  // Hidden up to and including reactivar_en.
  static constexpr std::string_view pospuesto = "pospuesto";
  // Hidden for good.
  static constexpr std::string_view descartado = "descartado";
  static const orm::Choices& choices();
};

class AvisoSilenciado : public orm::Model<AvisoSilenciado, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    // Two live rows for the same workshop, vehicle and reason cannot coexist, so a postponement is
    // not turned into a dismissal by adding a second row beside it.
    return {.app = "vel_domain",
            .name = "AvisoSilenciado",
            .verbose = "Aviso silenciado",
            .verbose_plural = "Avisos silenciados",
            .constraints = {{.name = "uniq_aviso_silenciado_por_taller", .fields = {"taller", "vehiculo", "motivo"}}}};
  }

  // Protect stops a vehicle's row from being deleted while a silence still refers to it.
  orm::Ref<Vehiculo> vehiculo{this, "vehiculo", orm::ref(orm::OnDelete::protect).related_name("avisos_silenciados")};
  orm::Field<std::string> motivo{this, "motivo",
                                 orm::text(20).help("Motivo del aviso silenciado: 'itv' o 'revision'.")};
  // "descartado" fills all 10 characters, so a longer kind needs a wider column.
  orm::Field<std::string> tipo{this, "tipo",
                               orm::text(10)
                                   .choices(TipoSilencio::choices())
                                   .help("Pospuesto (se oculta hasta reactivar_en) o descartado (permanente).")};
  // Inclusive: with the 10th stored, the reminder stays hidden on the 10th.
  orm::Field<std::optional<core::Date>> reactivar_en{
      this, "reactivar_en",
      orm::date().null().blank().help("Solo para POSPUESTO: día hasta el que se oculta el aviso (inclusive). Para "
                                      "DESCARTADO debe ser NULL (permanente).")};

  // "{label of tipo} · {motivo} · {vehicle id}".
  std::string str() const override;
};

}  // namespace vel::domain
