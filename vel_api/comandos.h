#pragma once
// The management commands of synchronisation:
//
//   cloud:   crear_dispositivo_sync     a device and its token, shown once
//            purgar_applied_change      removes redundant ledger rows every
//                                       active device has read
//            reanotar_taller            a fresh ledger row for every live row
//                                       of a workshop, parents first
//   desktop: reintentar_outbox_muertos  quarantined outbox entries back to
//                                       pendiente
//            sembrar_cursor_pull        the first pull's cursor of a desktop
//                                       that holds nothing of the workshop
//
// Every command reports on standard output, stops with CommandError on an
// error and, with --dry-run, reports without writing.
#include <string>
#include <vector>

#include "vel_core/command.h"
#include "vel_core/orm/meta.h"

namespace vel::api {

void register_sync_commands(core::CommandRegistry& registry);

// The models of the synchronised set other than the workshop record, in
// reference order: parents before the models that point to them, label
// order among equals; the models of a reference cycle last, in label order.
std::vector<const core::orm::Meta*> modelos_en_orden_de_referencia();

}  // namespace vel::api
