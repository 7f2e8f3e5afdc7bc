#pragma once
// The reference-data seeding commands `seed_catalogo` and
// `seed_maestros_producto`: each seeds one workshop (--taller, by NIF or id)
// or every workshop of the database, never creating one, and prints a report
// per workshop.
#include <optional>
#include <string>
#include <vector>

#include "vel_core/command.h"
#include "vel_domain/models/taller.h"

namespace vel::domain {

// The workshops a seeding command works on, read through the unfiltered
// accessor (tombstoned workshops included): with `identificador`, those whose
// NIF equals it, else the one whose id it is; without, every workshop.
// core::CommandError when none is found.
std::vector<Taller> resolver_talleres(const std::optional<std::string>& identificador);

void register_seed_commands(core::CommandRegistry& registry);

}  // namespace vel::domain
