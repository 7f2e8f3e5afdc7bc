#pragma once
// Silencing of service reminders. A reminder is the pair (vehicle id,
// reason); only the pairs the workshop postponed or dismissed are stored.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "vel_core/datetime.h"
#include "vel_core/uuid.h"
#include "vel_domain/models/aviso_silenciado.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::domain::services {

using ParAviso = std::pair<core::Uuid, std::string>;  // (vehicle id, reason)

// The pairs silenced on `hoy` (default: today's local date) under the current
// workshop: every dismissed one, and every postponed one whose reactivar_en
// is on or after `hoy`.
std::set<ParAviso> pares_aviso_silenciados(std::optional<core::Date> hoy = std::nullopt);

// Creates or updates the live silencing row of (vehiculo, motivo) with `tipo`
// and `reactivar_en` (always none for a dismissal), saves it and returns it.
AvisoSilenciado silenciar_aviso(const Vehiculo& vehiculo, std::string_view motivo, std::string_view tipo,
                                std::optional<core::Date> reactivar_en = std::nullopt);

}  // namespace vel::domain::services
