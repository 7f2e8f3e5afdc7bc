/*
 * Reads and writes the silenced reminders, stored as one row per vehicle and reason. Silencing
 * looks for an existing row first and changes it, so postponing and later dismissing a reminder
 * reuses the same row.
 */
#include "vel_domain/services/avisos.h"

namespace vel::domain::services {

std::set<ParAviso> pares_aviso_silenciados(std::optional<core::Date> hoy) {
  const core::Date dia = hoy ? *hoy : core::today_local();
  // The return date is inclusive: a reminder postponed to the 10th is still silenced on the 10th
  // and shows again on the 11th. A dismissed one ignores the date.
  const orm::Q vigentes = orm::Q({{"tipo", TipoSilencio::descartado}}) |
                          orm::Q({{"tipo", TipoSilencio::pospuesto}, {"reactivar_en__gte", dia}});
  std::set<ParAviso> out;
  for (const auto& fila : AvisoSilenciado::objects().filter(vigentes).values_list({"vehiculo", "motivo"}))
    out.emplace(fila[0].as<core::Uuid>(), fila[1].as<std::string>());
  return out;
}

AvisoSilenciado silenciar_aviso(const Vehiculo& vehiculo, std::string_view motivo, std::string_view tipo,
                                std::optional<core::Date> reactivar_en) {
  if (tipo == TipoSilencio::descartado) reactivar_en.reset();
  auto fila = AvisoSilenciado::objects().filter({{"vehiculo", vehiculo.id.get()}, {"motivo", motivo}}).first();
  if (!fila) {
    fila.emplace();
    fila->taller = vehiculo.taller.get();
    fila->vehiculo = vehiculo.id.get();
    fila->motivo = std::string(motivo);
  }
  fila->tipo = std::string(tipo);
  fila->reactivar_en = reactivar_en;
  fila->save();
  return std::move(*fila);
}

}  // namespace vel::domain::services
