#pragma once
// The agenda's 30-minute slots: the slots of a workshop's opening hours and
// the free slots of a day (appointments and holds read under the current
// workshop, which the caller sets to the same workshop).
#include <array>
#include <string_view>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/taller.h"

namespace vel::domain::services {

// The appointment states that occupy their slot (the open ones).
inline constexpr std::array<std::string_view, 4> ESTADOS_OCUPA{EstadoCita::solicitada, EstadoCita::propuesta,
                                                               EstadoCita::pendiente, EstadoCita::confirmada};

// Slot starts from `inicio`, every 30 minutes, before `fin`; never past
// midnight.
std::vector<core::TimeOfDay> franjas_entre(const core::TimeOfDay& inicio, const core::TimeOfDay& fin);

// The morning slots then the afternoon slots of the workshop when all four of
// its opening-hour fields are set; else the default 09:00–14:00 and
// 16:00–20:00. Neither sorted nor de-duplicated.
std::vector<core::TimeOfDay> franjas_horario(const Taller* taller = nullptr);

// `hora` is exactly one of franjas_horario(taller).
bool hora_valida(const core::TimeOfDay& hora, const Taller* taller = nullptr);

// The slots of franjas_horario(taller), in that order, that no open
// appointment of `fecha` starts at and no hold of `fecha` covers.
std::vector<core::TimeOfDay> franjas_disponibles(const Taller& taller, const core::Date& fecha);

// `hora` is among franjas_disponibles(taller, fecha).
bool franja_disponible(const Taller& taller, const core::Date& fecha, const core::TimeOfDay& hora);

}  // namespace vel::domain::services
