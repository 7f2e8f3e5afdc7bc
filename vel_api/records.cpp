/*
 * Adds the record metadata to the ORM registry in one pass and resolves the reference fields in a
 * second, so a target is looked up only when the whole list is registered.
 */
#include "vel_api/records.h"

#include "vel_api/models.h"

namespace vel::api {

const std::vector<const orm::Meta*>& api_metas() {
  // Built on the first call; later callers share it.
  static const std::vector<const orm::Meta*> all = {&TenantCursor::model_meta(),    &AppliedChange::model_meta(),
                                                    &OutboxEntry::model_meta(),     &LocalSyncState::model_meta(),
                                                    &FileOutboxEntry::model_meta(), &DispositivoSync::model_meta()};
  return all;
}

void register_records() {
  for (const orm::Meta* m : api_metas()) orm::Registry::add(*m);
  for (const orm::Meta* m : api_metas()) {
    for (const orm::FieldInfo& f : m->fields) {
      if (f.is_ref()) (void)f.target();
    }
  }
}

}  // namespace vel::api
