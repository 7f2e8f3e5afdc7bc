/*
 * Decides whether an agenda slot falls within a hold and words its range, with either time missing
 * meaning the whole day.
 */
#include "vel_domain/models/bloqueo.h"

namespace vel::domain {

bool BloqueoAgenda::cubre(const core::TimeOfDay& franja) const {
  const auto& inicio = hora_inicio.get();
  const auto& fin = hora_fin.get();
  if (!inicio || !fin) return true;
  // Half-open: a hold from 10:00 to 12:00 covers 10:00 but not 12:00.
  return *inicio <= franja && franja < *fin;
}

std::string BloqueoAgenda::etiqueta_rango() const {
  const auto& inicio = hora_inicio.get();
  const auto& fin = hora_fin.get();
  if (!inicio) return "Día completo";
  if (!fin) return "Desde " + inicio->hm() + " (día completo)";
  return inicio->hm() + "–" + fin->hm();
}

std::string BloqueoAgenda::str() const { return "Reservado " + fecha->iso() + " · " + etiqueta_rango(); }

}  // namespace vel::domain
