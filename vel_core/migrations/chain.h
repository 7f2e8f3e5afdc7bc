#pragma once
// Schema steps, the chain of each application, and the order they run in.
//
// Each application (by its label) has one chain of steps, registered in
// order; a step depends on the one before it in its chain and on the steps of
// other chains it names. The plan is a total order of every step in which
// each comes after all its dependencies: chains are walked in registration
// order and a step's dependencies are placed before it as they are met.
//
//   registry.add({"vel_api", {
//       {"0004_fileoutboxentry", {create_table(...)}},
//       {"0005_localsyncstate_sync_token_dispositivosync", {add_column(...), create_table(...)},
//        {{"vel_domain", "0021_alter_cita_estado_alter_cita_origen_mensajecliente"}}},
//   }});
#include <compare>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/migrations/operations.h"
#include "vel_core/migrations/schema.h"

namespace vel::core::migrations {

struct StepRef {
  std::string app;
  std::string name;

  // "vel_domain.0001_initial"
  std::string label() const { return app + "." + name; }
  auto operator<=>(const StepRef&) const = default;
};

struct Step {
  Step(std::string name, std::vector<Op> operations, std::vector<StepRef> depends_on = {})
      : name(std::move(name)), operations(std::move(operations)), depends_on(std::move(depends_on)) {}

  std::string name;
  std::vector<Op> operations;
  // Steps of other chains that must run first; the previous step of this
  // chain is implied.
  std::vector<StepRef> depends_on;
  // The chain's application label, set when the chain is registered.
  std::string app;

  StepRef ref() const { return {app, name}; }
};

struct Chain {
  std::string app;
  std::vector<Step> steps;
};

class ChainRegistry {
 public:
  // Adds an application's chain, replacing the one registered under the
  // same label. MigrationError for an empty label or a repeated step name.
  void add(Chain chain);
  const std::vector<Chain>& chains() const { return chains_; }
  const Chain* find(std::string_view app) const;

  // Every step, each after its dependencies. MigrationError when a step
  // depends on one that is not registered, or on itself through others.
  std::vector<const Step*> plan() const;
  // The steps the last step of `app` needs, itself included, in plan order.
  std::vector<const Step*> plan_for(std::string_view app) const;

  // The schema after every step, which checks that each operation fits the
  // schema it is applied to.
  SchemaState final_state() const;

 private:
  std::vector<Chain> chains_;
};

// The immediate dependencies of a step: the previous step of its chain and
// those it names.
std::vector<StepRef> dependencies(const Chain& chain, std::size_t index);

// Applies a step's operations to `state`; MigrationError names the step.
void apply_step_state(const Step& step, SchemaState& state);

// The process-wide registry, holding the platform's own chains ("auth",
// "sessions", "cache") from the start; the packages add theirs at start-up.
ChainRegistry& registry();

}  // namespace vel::core::migrations
