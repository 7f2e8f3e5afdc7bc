// Ordering of schema chains and checking of step definitions (no database).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel_core/migrations/chain.h"

using namespace vel::core::migrations;

namespace {

// Checks schema chains purely in memory. The ordering tests use steps without operations, made by
// step(), and compare the order from plan() as "chain.step" labels. The definition tests fill
// steps with real operations and call final_state(), which applies them to a schema description
// and throws MigrationError when one doesn't fit. Apart from the test of the shared registry(),
// each case fills its own ChainRegistry, so no chain leaks from one case to the next.
Step step(std::string name, std::vector<StepRef> deps = {}) { return Step(std::move(name), {}, std::move(deps)); }

// The plan holds pointers to steps that it doesn't own. The labels are copied out as strings, so
// the result doesn't depend on the registry afterwards.
std::vector<std::string> labels(const std::vector<const Step*>& plan) {
  std::vector<std::string> out;
  for (const Step* s : plan) out.push_back(s->ref().label());
  return out;
}

TEST(MigrationPlan, DependenciesComeFirstWhateverTheRegistrationOrder) {
  struct Case {
    const char* name;
    std::vector<Chain> chains;
    std::vector<std::string> expected;
  };
  // Chains keep their registration order until a dependency interrupts it. In the second case
  // sync.2 needs dom.2, and dom.2 needs dom.1 by chain order, so both move ahead of sync.2. dom.3
  // is needed by nobody and waits until sync is finished.
  const std::vector<Case> cases = {
      {"chain order kept",
       {{"a", {step("1"), step("2")}}, {"b", {step("1"), step("2")}}},
       {"a.1", "a.2", "b.1", "b.2"}},
      // The sync chain registered first: its step 2 pulls in the domain up to the step it needs.
      {"cross dependency pulled forward",
       {{"sync", {step("1"), step("2", {{"dom", "2"}}), step("3")}}, {"dom", {step("1"), step("2"), step("3")}}},
       {"sync.1", "dom.1", "dom.2", "sync.2", "sync.3", "dom.3"}},
      {"dependency on another chain's first step",
       {{"dom", {step("1"), step("2", {{"auth", "1"}})}}, {"auth", {step("1")}}},
       {"dom.1", "auth.1", "dom.2"}},
  };
  for (const auto& c : cases) {
    ChainRegistry r;
    for (const auto& chain : c.chains) r.add(chain);
    EXPECT_EQ(labels(r.plan()), c.expected) << c.name;
  }
}

TEST(MigrationPlan, PlanForAnAppHoldsOnlyWhatItsLastStepNeeds) {
  ChainRegistry r;
  r.add({"sync", {step("1"), step("2", {{"dom", "2"}})}});
  r.add({"dom", {step("1"), step("2"), step("3")}});
  r.add({"other", {step("1")}});
  // dom.3 is left out because sync needs dom only up to step 2, and the chain "other" because
  // nothing in sync refers to it.
  EXPECT_EQ(labels(r.plan_for("sync")), (std::vector<std::string>{"sync.1", "dom.1", "dom.2", "sync.2"}));
  EXPECT_THROW(r.plan_for("nadie"), MigrationError);
}

TEST(MigrationPlan, UnknownDependenciesAndCyclesAreRefused) {
  struct Case {
    const char* name;
    std::vector<Chain> chains;
    const char* message_part;
  };
  // Each step also depends on the one before it in its chain, which closes the cycles: a.2 needs
  // b.2, b.2 follows b.1, and b.1 needs a.2. In the last case a.1 needs a.2, which itself follows
  // a.1.
  const std::vector<Case> cases = {
      {"unknown step", {{"a", {step("1", {{"b", "9"}})}}, {"b", {step("1")}}}, "b.9"},
      {"unknown chain", {{"a", {step("1"), step("2", {{"zz", "1"}})}}}, "zz.1"},
      {"cycle across chains",
       {{"a", {step("1"), step("2", {{"b", "2"}})}}, {"b", {step("1", {{"a", "2"}}), step("2")}}},
       "circulares"},
      {"step on a later step of its own chain", {{"a", {step("1", {{"a", "2"}}), step("2")}}}, "circulares"},
  };
  for (const auto& c : cases) {
    ChainRegistry r;
    for (const auto& chain : c.chains) r.add(chain);
    try {
      // Adding the chains raises nothing, since a dependency may be registered later; the check
      // belongs to plan().
      r.plan();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const MigrationError& e) {
      // The message must name the missing step, such as "b.9", or speak of a cycle, so that one
      // kind of error can't pass for the other.
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(MigrationPlan, RepeatedStepNamesAreRefusedAndAChainIsReplacedByLabel) {
  ChainRegistry r;
  // Repeated names are refused on adding, before any plan is asked for.
  EXPECT_THROW(r.add({"a", {step("1"), step("1")}}), MigrationError);
  r.add({"a", {step("1")}});
  // The same label again replaces the chain. Appending would have left a.1 in the plan twice.
  r.add({"a", {step("1"), step("2")}});
  EXPECT_EQ(labels(r.plan()), (std::vector<std::string>{"a.1", "a.2"}));
}

TEST(MigrationPlan, PlatformChainsAreRegisteredFromTheStart) {
  // Nothing is registered here: the shared registry must already hold the platform's chains when
  // first used.
  const SchemaState state = registry().final_state();
  EXPECT_EQ(state.table_names(), (std::vector<std::string>{"auth_user", "auth_user_permissions", "vel_session", "velmora_cache"}));
  EXPECT_EQ(state.table("auth_user").primary_key()->kind, FieldKind::auto_pk);
}

// A step that does not fit the schema is refused before any database is touched.
TEST(MigrationDefinitions, OperationsThatDoNotFitTheSchemaAreRefused) {
  const std::string t = "t_cosa";
  // Returns a new list on each call, so a case adds its one bad operation to an untouched schema.
  auto base = [&] {
    return std::vector<Op>{
        create_base_table(std::string(kTallerTable), {}),
        create_tenant_table(t, {col::text("nombre", 20), col::uint16("n").def(0)},
                            {live_unique("uniq_cosa_nombre", {"taller", "nombre"})}),
    };
  };
  struct Case {
    const char* name;
    Op op;
  };
  // Each entry breaks one rule. A decimal of 4 digits with 2 decimals leaves two before the point,
  // so "123.4" doesn't fit. The required reference passes a fill value, so that its SET NULL is
  // what gets refused. The taller table can't be removed because the tenant table refers to it.
  const std::vector<Case> cases = {
      {"unknown table", add_column("t_nada", col::text("x", 5).def(""))},
      {"repeated column", add_column(t, col::text("nombre", 5).def(""))},
      {"not null without default or fill", add_column(t, col::boolean("activo"))},
      {"default of the wrong type", add_column(t, col::boolean("activo").def("si"))},
      {"text default longer than the column", add_column(t, col::text("x", 3).def("abcd"))},
      {"decimal default that does not fit", add_column(t, col::decimal("x", 4, 2).def("123.4"))},
      {"negative default of an unsigned column", add_column(t, col::uint32("x").def(-1))},
      {"null default of a NOT NULL column", add_column(t, col::text("x", 3).def(nullptr))},
      {"reference to an unknown table", add_column(t, col::reference("x", "t_nada", OnDelete::protect).null())},
      {"SET NULL on a required reference", add_column(t, col::reference("x", t, OnDelete::set_null), "")},
      {"kind change", alter_column(t, col::long_text("nombre"))},
      {"unknown column", alter_column(t, col::text("apodo", 5))},
      {"repeated index name", add_index(t, db_index("uniq_cosa_nombre", {"n"}))},
      {"index on an unknown column", add_index(t, db_index("idx_x", {"nada"}))},
      {"removing an undeclared index", remove_index(t, "idx_nada")},
      {"replacing an undeclared index", replace_index(t, live_unique("idx_nada", {"n"}))},
      {"removing the primary key", remove_column(t, "id")},
      {"removing a referenced table", remove_table(std::string(kTallerTable))},
      {"table name longer than 63 bytes", create_table(std::string(64, 'x'), {col::uuid_pk()})},
      {"table without primary key", create_table("t_sin", {col::text("x", 3)})},
  };
  for (const auto& c : cases) {
    std::vector<Op> ops = base();
    ops.push_back(c.op);
    ChainRegistry r;
    r.add({"app", {Step("0001", ops)}});
    EXPECT_THROW(r.final_state(), MigrationError) << c.name;
  }
  // The control: the base schema alone must be accepted, or the refusals above could come from it
  // and not from the added operation.
  ChainRegistry fine;
  fine.add({"app", {Step("0001", base())}});
  EXPECT_NO_THROW(fine.final_state());
}

TEST(MigrationDefinitions, TenantTablesGetBaseColumnsTallerAndTheIndexPair) {
  ChainRegistry r;
  r.add({"app",
         {Step("0001", {create_base_table(std::string(kTallerTable), {}),
                        create_tenant_table("t_cosa", {col::text("nombre", 20)})})}});
  const SchemaState state = r.final_state();
  const TableState& t = state.table("t_cosa");
  std::vector<std::string> names;
  for (const auto& c : t.columns) names.push_back(c.name);
  // Order matters in this comparison: the shared columns come first, then taller_id, then the
  // table's own.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "creado_en", "actualizado_en", "version_fila", "borrado_en",
                                             "origen", "taller_id", "nombre"}));
  std::vector<std::vector<std::string>> index_columns;
  for (const auto& i : t.all_indexes()) index_columns.push_back(i.fields);
  // taller_id leads all three indexes, so each can serve a lookup limited to one taller.
  EXPECT_EQ(index_columns, (std::vector<std::vector<std::string>>{
                               {"taller_id"}, {"taller_id", "version_fila"}, {"taller_id", "actualizado_en"}}));
  EXPECT_TRUE(state.table(kTallerTable).all_indexes().empty());
}

TEST(MigrationDefinitions, LongIndexNamesAreCutToDistinctStableNames) {
  const std::string table = "vel_domain_lineapedidoproveedor_con_un_nombre_largo";
  // Joined as in "t_a_idx", these names would take 78 and 80 characters and share the first 62. A
  // cut that only made room for the suffix would turn them into the same name.
  const std::string a = index_name(table, {"taller_id", "version_fila"}, "idx");
  const std::string b = index_name(table, {"taller_id", "actualizado_en"}, "idx");
  EXPECT_LE(a.size(), 63u);
  EXPECT_LE(b.size(), 63u);
  EXPECT_NE(a, b);
  // The same input must give the same name each time, because later steps find an index by its
  // name.
  EXPECT_EQ(a, index_name(table, {"taller_id", "version_fila"}, "idx"));
  EXPECT_EQ(index_name("t", {"a"}, "idx"), "t_a_idx");
}

}  // namespace
