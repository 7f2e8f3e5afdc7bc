#pragma once
// Change capture: every change other nodes must learn about is recorded when
// it is written, in the same transaction, by receivers of the record layer's
// post-save and post-delete signals.
//
//   desktop: the outbox capture queues an OutboxEntry per saved or deleted
//            synchronised row, which the worker pushes later;
//   cloud:   the annotator appends a ledger row (AppliedChange) per change
//            made on the cloud itself (a pre-save receiver first locks the
//            workshop's cursor row, see bloquear_cursor_en), selected by
//            VEL_ANOTAR_CAMBIOS_LOCALES
//            (read on every signal): empty, nothing; "*", every record of the
//            synchronised set; otherwise the listed canonical labels.
//
// Every receiver returns at once while the sync-capture suppression flag is
// set (applied synchronisation changes, seeding), so nothing echoes back.
// Receivers catch nothing: a failed capture fails the save, and with it the
// business write's transaction.
#include <string_view>

#include "vel_core/orm/meta.h"

namespace vel::api {

inline constexpr std::string_view kOutboxPostSave = "vel_api__outbox_post_save";
inline constexpr std::string_view kOutboxPostDelete = "vel_api__outbox_post_delete";
inline constexpr std::string_view kAnotadorPreSave = "vel_api__anotador_pre_save";
inline constexpr std::string_view kAnotadorPostSave = "vel_api__anotador_post_save";
inline constexpr std::string_view kAnotadorPostDelete = "vel_api__anotador_post_delete";

// The synchronised set: every record type derived from BaseTenantModel, and
// the workshop record. Decided from the type's own metadata.
bool en_conjunto_sincronizado(const core::orm::Meta& meta);

// Connect the post-save and post-delete receivers to every sender, each
// under its fixed dispatch id (connecting again changes nothing).
void conectar_outbox();
void conectar_anotador();
// Disconnect them again (tests).
void desconectar_outbox();
void desconectar_anotador();

// Start-up of the synchronisation package: the annotator always, the outbox
// and file-upload captures only when VEL_OUTBOX_ACTIVO is on (desktop and
// test deployments).
void conectar_senales();

}  // namespace vel::api
