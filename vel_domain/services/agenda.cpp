/*
 * Works out the half-hour slots of a workshop's day. franjas_horario joins a morning and an
 * afternoon range built by franjas_entre; franjas_disponibles then drops the slots taken by
 * appointments or holds, and the two yes/no functions search those lists. Everything here reads
 * and nothing reserves a slot.
 */
#include "vel_domain/services/agenda.h"

#include <algorithm>
#include <string>

#include "vel_domain/models/bloqueo.h"

namespace vel::domain::services {

namespace {

// Dereferences the result without a check, so pass only valid hours and minutes, as the constants
// below are.
core::TimeOfDay hm(int h, int m) { return *core::TimeOfDay::from_hms(h, m); }

}  // namespace

std::vector<core::TimeOfDay> franjas_entre(const core::TimeOfDay& inicio, const core::TimeOfDay& fin) {
  std::vector<core::TimeOfDay> out;
  std::optional<core::TimeOfDay> actual = inicio;
  // The end is excluded: 09:00 to 14:00 gives ten slots, the last at 13:30. Slots count from the
  // start, not from the clock, so 09:15 to 10:00 gives 09:15 and 09:45. A start at or after the
  // end gives none.
  while (actual && *actual < fin) {
    out.push_back(*actual);
    actual = actual->plus_minutes(30);  // none past midnight: the range ends there
  }
  return out;
}

std::vector<core::TimeOfDay> franjas_horario(const Taller* taller) {
  if (taller != nullptr) {
    const auto& mi = taller->horario_m_inicio.get();
    const auto& mf = taller->horario_m_fin.get();
    const auto& ti = taller->horario_t_inicio.get();
    const auto& tf = taller->horario_t_fin.get();
    // One missing field discards the other three, so configured and default hours are never mixed.
    if (mi && mf && ti && tf) {
      auto out = franjas_entre(*mi, *mf);
      const auto tarde = franjas_entre(*ti, *tf);
      out.insert(out.end(), tarde.begin(), tarde.end());
      return out;
    }
  }
  auto out = franjas_entre(hm(9, 0), hm(14, 0));
  const auto tarde = franjas_entre(hm(16, 0), hm(20, 0));
  out.insert(out.end(), tarde.begin(), tarde.end());
  return out;
}

bool hora_valida(const core::TimeOfDay& hora, const Taller* taller) {
  const auto franjas = franjas_horario(taller);
  return std::find(franjas.begin(), franjas.end(), hora) != franjas.end();
}

std::vector<core::TimeOfDay> franjas_disponibles(const Taller& taller, const core::Date& fecha) {
  std::vector<orm::Value> estados(ESTADOS_OCUPA.begin(), ESTADOS_OCUPA.end());
  const auto filas = Cita::objects()
                         .filter({{"fecha", fecha}, {"hora__isnull", false}, orm::Lookup("estado__in", estados)})
                         .values_list({"hora"});
  std::vector<core::TimeOfDay> ocupadas;
  ocupadas.reserve(filas.size());
  for (const auto& fila : filas)
    if (fila.front().is<core::TimeOfDay>()) ocupadas.push_back(fila.front().as<core::TimeOfDay>());

  const auto bloqueos = BloqueoAgenda::objects().filter({{"fecha", fecha}}).all();

  std::vector<core::TimeOfDay> out;
  for (const auto& franja : franjas_horario(&taller)) {
    // Compares exact start times, so an appointment at 10:15 removes neither the 10:00 slot nor
    // the 10:30 one.
    if (std::find(ocupadas.begin(), ocupadas.end(), franja) != ocupadas.end()) continue;
    if (std::any_of(bloqueos.begin(), bloqueos.end(), [&](const BloqueoAgenda& b) { return b.cubre(franja); }))
      continue;
    out.push_back(franja);
  }
  return out;
}

bool franja_disponible(const Taller& taller, const core::Date& fecha, const core::TimeOfDay& hora) {
  const auto libres = franjas_disponibles(taller, fecha);
  return std::find(libres.begin(), libres.end(), hora) != libres.end();
}

}  // namespace vel::domain::services
