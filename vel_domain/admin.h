#pragma once
// The administration site's entities: the workshop and the 33 workshop
// entities, with their inline editors, for support and audit across every
// workshop at once.
//
// Three rules shape it. It never needs a current workshop, even in strict
// tenant mode: the rows of lists and forms, the choices of reference fields
// and of relation filters are read through the unfiltered accessor (todos),
// live rows only (SinTenantBase). It never deletes a row physically: the
// engine has no delete page and no bulk delete, inline editors have no
// delete box, and the one way to remove rows is the soft-delete action
// accion_borrado_logico, which tombstones each row through its own
// soft_delete. And it shows only live rows.
//
// AdminSinTenant (every admin but the workshop's) also saves a change under
// the record's workshop: the change view runs inside usar_taller of the
// stored record's workshop (for a new record, the posted `taller`), so the
// live-row uniqueness checks stay within that workshop and no default
// accessor runs without a workshop. The choices of a reference to a workshop
// entity are limited to that same workshop, so a record cannot be pointed at
// another workshop's rows; invoices are append-only here too (every field
// the invoice guards freeze is read-only on the change form), and the
// soft-delete action runs only for users with the change permission.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vel_core/admin/site.h"
#include "vel_core/http/router.h"
#include "vel_core/templates/engine.h"
#include "vel_core/uuid.h"

namespace vel::domain::admin {

namespace cadmin = core::admin;

// _SinTenantBase: the query rebuilt on the unfiltered accessor of its record
// type, live rows only (for records with a tombstone).
core::orm::QuerySet forzar_queryset_sin_tenant(const core::orm::Meta& meta);

struct SinTenantBase {
  static core::orm::QuerySet filas(const core::orm::Meta& meta) { return forzar_queryset_sin_tenant(meta); }
  // Choices of a reference field: for a workshop entity target, its live rows
  // through todos, limited to the workshop of the edited record (the stored
  // record's; on the add form the posted `taller`) when it is known; other
  // targets keep the default accessor. A stored record's own `taller` offers
  // only its workshop, so a change cannot move it to another one.
  static core::orm::QuerySet opciones(const core::orm::FieldInfo& field, const core::orm::Record* stored,
                                      const core::http::MultiDict* posted);
};

// FiltroRelacionSinTenant: a relation filter whose choices are the live rows
// of the related workshop entity, in the ordering of that entity's own admin.
cadmin::ListFilter FiltroRelacionSinTenant(const std::string& campo, const core::orm::Meta& meta,
                                           const cadmin::AdminSite* sitio);

// AdminSinTenant: the rules above applied to an admin of a workshop entity.
cadmin::ModelAdmin AdminSinTenant(cadmin::ModelAdmin admin, const cadmin::AdminSite* sitio);
// InlineSinTenant: the inline's rows through todos, live only.
cadmin::InlineAdmin InlineSinTenant(cadmin::InlineAdmin inline_admin);

inline constexpr std::string_view kEtiquetaBorradoLogico = "Borrado lógico (soft-delete) de los seleccionados";
// The soft-delete action: each selected row through its own soft_delete,
// one by one, each in a savepoint and under its workshop; refusals are
// reported per row and the other rows go on.
cadmin::Action accion_borrado_logico();

// The workshop, the 33 workshop entities and their inlines.
std::shared_ptr<cadmin::AdminSite> sitio_admin();

// The table mounted at admin/ by every URL configuration.
core::http::Routes urls(std::shared_ptr<const core::templates::Engine> engine);

}  // namespace vel::domain::admin
