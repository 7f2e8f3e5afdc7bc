#pragma once
// The schema steps of the domain records, application label "vel_domain":
// 0001_initial to 0047_indices_pendientes. A database at any earlier step is
// brought to the same schema as a fresh one by running the steps it lacks.
#include <string_view>

#include "vel_core/migrations/chain.h"

namespace vel::domain::migrations {

inline constexpr std::string_view kApp = "vel_domain";
// The step other chains wait for when they reference the customer messages
// and the appointments' own origin.
inline constexpr std::string_view kStepMensajeCliente = "0021_alter_cita_estado_alter_cita_origen_mensajecliente";

// The 45 steps, in order.
core::migrations::Chain domain_chain();

// Adds (or replaces) the domain chain in `registry`.
void register_domain_chain(core::migrations::ChainRegistry& registry);

// Adds the domain chain to the process-wide registry that `migrate` and
// `showmigrations` use; called once at start-up.
void register_chain();

}  // namespace vel::domain::migrations
