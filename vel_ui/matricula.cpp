#include "vel_ui/matricula.h"

#include "vel_domain/services/fecha_matricula.h"

namespace vel::ui::matricula {

// One normal form for the whole system: the plate lookups and the
// registration-date estimate read plates the same way.
std::string normaliza(std::string_view matricula) { return domain::services::fecha_matricula::normalizar(matricula); }

}  // namespace vel::ui::matricula
