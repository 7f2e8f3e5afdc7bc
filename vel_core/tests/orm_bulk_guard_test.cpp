// A record type's bulk guard refuses query updates and deletes, whatever the
// accessor, before anything is written; single saves are unaffected.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vel_core/tests/orm_test_support.h"

namespace ormtest {
namespace {

// Shows that a record type can forbid bulk writes through a static function placed in its spec.
// The guard receives the metadata and the operation, and it refuses by throwing, so control never
// returns to the query. The test stores one row with single saves, tries updates and deletes
// through several accessors, then reads the row back.
class Asiento : public orm::Model<Asiento> {
 public:
  [[noreturn]] static void rehusar(const orm::Meta& meta, orm::BulkOp op) {
    throw std::runtime_error(meta.model_name + (op == orm::BulkOp::update ? ": update" : ": delete"));
  }
  static orm::ModelSpec spec() { return {.app = "ormtest", .name = "Asiento", .bulk_guard = &rehusar}; }
  orm::Field<std::int64_t> id{this, "id", orm::auto_id()};
  orm::Field<std::string> texto{this, "texto", orm::text(20)};
};

class OrmBulkGuard : public OrmDb {
 protected:
  std::vector<const orm::Meta*> metas() override { return {&orm::register_record<Asiento>()}; }
};

TEST_P(OrmBulkGuard, RefusesBulkUpdateAndDelete) {
  Asiento a;
  a.texto = "uno";
  a.save();
  a.texto = "dos";
  a.save();  // a single save never goes through the guard
  a.save({.update_fields = {"texto"}});

  struct Case {
    std::function<void()> op;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[] {
         Asiento::objects().update({{"texto", "x"}});
       },
       "Asiento: update"},
      {[] {
         Asiento::todos().filter({{"texto", "dos"}}).update({{"texto", "x"}});
       },
       "Asiento: update"},
      {[] { orm::QuerySet(Asiento::model_meta()).update({}); }, "Asiento: update"},
      {[] { Asiento::objects().delete_(); }, "Asiento: delete"},
      {[] { orm::QuerySet::todos(Asiento::model_meta()).delete_(); }, "Asiento: delete"},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      ADD_FAILURE() << "se esperaba la negativa: " << c.expected;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.expected);
    }
  }
  // The row is still there with its last saved text, so neither the updates nor the deletes
  // reached it.
  EXPECT_EQ(Asiento::todos().get().texto.get(), "dos");
}

VEL_ORM_INSTANTIATE(OrmBulkGuard);

}  // namespace
}  // namespace ormtest
