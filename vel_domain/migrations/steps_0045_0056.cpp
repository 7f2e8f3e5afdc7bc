// Steps from 0045: the live-row indexes of the staff lists, the product list
// and the pending counts of the portal bubble.
#include "vel_domain/migrations/steps.h"

namespace vel::domain::migrations::detail {

using namespace tables;
using mig::add_index;
using mig::live_index;

std::vector<Step> steps_0045_0056() {
  std::vector<Step> steps;

  // The customer list reads one workshop's live customers, active or not, in
  // name order, a page at a time, and counts them for the paging; the
  // repair-order list reads them newest opening first. Over live rows only,
  // so tombstones neither grow them nor are stepped over. The vehicle list
  // (by plate) already has the live plate rule.
  steps.emplace_back("0045_indices_listados",
                     std::vector<mig::Op>{
                         add_index(t(kCliente), live_index("idx_cliente_listado",
                                                           {"taller", "activo", "nombre", "apellidos", "id"})),
                         add_index(t(kOrdenReparacion),
                                   live_index("idx_or_fecha_apertura", {"taller", "fecha_apertura"})),
                     });

  // The product list reads one workshop's live articles in description
  // order, a page at a time, and counts them; its low-stock figure reads the
  // articles with a minimum (a range of the second index, which holds both
  // stock columns).
  steps.emplace_back("0046_indices_articulos",
                     std::vector<mig::Op>{
                         add_index(t(kArticulo), live_index("idx_articulo_listado", {"taller", "descripcion", "id"})),
                         add_index(t(kArticulo), live_index("idx_articulo_stock_minimo",
                                                            {"taller", "stock_minimo", "stock_actual"})),
                     });

  // Every staff page asks for the portal bubble, which counts the workshop's
  // unread messages and requested appointments; the dashboard counts the
  // appointments by state too. Live rows only, so the counts are a range of
  // the index instead of a walk over every message or appointment.
  steps.emplace_back("0047_indices_pendientes",
                     std::vector<mig::Op>{
                         add_index(t(kMensajeCliente), live_index("idx_mensaje_leido_taller", {"taller", "leido_taller"})),
                         add_index(t(kCita), live_index("idx_cita_estado", {"taller", "estado"})),
                     });

  return steps;
}

}  // namespace vel::domain::migrations::detail
