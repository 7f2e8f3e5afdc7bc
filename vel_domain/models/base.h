#pragma once
// The base records of the domain.
//
// BaseModel: the base of every synchronised record: UUIDv7 id, creation and
// update stamps, row version, tombstone and origin; objects() sees live rows,
// todos() every row. Every save stamps (strictly increasing within the
// process) and bumps the version; soft_delete() tombstones the record and its
// composition children; validate_unique() adds the live-row rules.
//
// BaseTenantModel: a BaseModel that belongs to one workshop (`taller`). Its
// objects() sees the live rows of the current workshop; without one, those of
// every workshop, or, in strict mode (VEL_TENANT_STRICT), a query that raises
// TenantNoFijado as soon as it would reach the database.
//
//   class Vehiculo : public orm::Model<Vehiculo, BaseTenantModel> {
//    public:
//     static orm::ModelSpec spec() { return {.app = "vel_domain", .name = "Vehiculo", .verbose = "vehículo"}; }
//     orm::Field<std::string> matricula{this, "matricula", orm::text(15).verbose("Matrícula")};
//     ...
//   };
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/orm/orm.h"
#include "vel_core/uuid.h"

namespace vel::domain {

namespace orm = core::orm;

// The node a row came from.
struct OrigenDato {
  static constexpr std::string_view escritorio = "escritorio";
  static constexpr std::string_view cloud = "cloud";
  static constexpr std::string_view portal = "portal";
  static const orm::Choices& choices();
};

// The next update stamp: the current time, or 1 µs after the last stamp of
// this process when the clock has not moved past it (ties, or a clock set
// back). One sequence for all records and threads.
core::Instant marca_temporal_monotona();

class BaseModel : public orm::Record {
 public:
  orm::Field<core::Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default().editable(false),
                            orm::loading() ? core::Uuid{} : core::Uuid::v7()};
  orm::Field<core::Instant> creado_en{this, "creado_en", orm::instant().dynamic_default().editable(false),
                                      orm::loading() ? core::Instant{} : core::Instant::now()};
  orm::Field<core::Instant> actualizado_en{this, "actualizado_en", orm::instant().dynamic_default().editable(false),
                                           orm::loading() ? core::Instant{} : core::Instant::now()};
  orm::Field<std::int64_t> version_fila{this, "version_fila", orm::int64().editable(false), 0};
  orm::Field<std::optional<core::Instant>> borrado_en{this, "borrado_en",
                                                      orm::instant().null().blank().editable(false)};
  orm::Field<std::string> origen{this, "origen", orm::text(12).choices(OrigenDato::choices()),
                                 std::string(OrigenDato::escritorio)};

  bool esta_borrado() const noexcept { return borrado_en.get().has_value(); }

  // Sets borrado_en to now; with `save`, saves the record and then, one by
  // one, its live composition children (through todos, each saved by itself
  // and following its own composition). Nothing further happens when the
  // record's own save refuses.
  virtual void soft_delete(bool save = true);

  // The unique fields and unconditional rules, then the live-row rules:
  // a live row of the same values (other than this record) is an error,
  // keyed to the field when only one field besides `taller` is involved.
  void validate_unique(const std::vector<std::string>& exclude = {}) const override;

 protected:
  // Stamps actualizado_en and bumps version_fila (also for saves limited to
  // some fields, which then write them only when listed).
  void before_save(const orm::SaveOptions& options) override;
  static void extend_meta(orm::Meta& m);
};

class BaseTenantModel : public BaseModel {
 public:
  orm::Ref<> taller{this, "taller", orm::ref(orm::OnDelete::protect).to("vel_domain.Taller")};

 protected:
  // The tenant accessor and the index pair (taller, version_fila),
  // (taller, actualizado_en), unless the record replaces the base indexes.
  static void extend_meta(orm::Meta& m);
};

// The default accessors' rules, for generic code over a Meta.
orm::QuerySet live_rows(orm::QuerySet q);
orm::QuerySet tenant_rows(orm::QuerySet q);

}  // namespace vel::domain
