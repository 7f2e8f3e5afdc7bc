/*
 * Registers chains of schema steps and orders them by a depth-first walk over their dependencies.
 * ChainRegistry owns the steps; a Planner built for one call indexes them by reference and emits
 * pointers to them, each after what it depends on. Those pointers lead into the registry's own
 * vectors, so a plan must not be used after another add(). Replaying the plan's operations on an
 * empty state gives the final schema.
 */
#include "vel_core/migrations/chain.h"

#include <algorithm>
#include <map>
#include <set>

#include "vel_core/migrations/platform_chains.h"

namespace vel::core::migrations {

namespace {

struct Node {
  const Chain* chain;
  std::size_t index;
};

// The marks last as long as the planner, so repeated visits on one planner emit each step once.
class Planner {
 public:
  explicit Planner(const std::vector<Chain>& chains) {
    for (const auto& chain : chains) {
      for (std::size_t i = 0; i < chain.steps.size(); ++i) nodes_.emplace(chain.steps[i].ref(), Node{&chain, i});
    }
  }

  // Appends the step to out after its dependencies. The reference must be registered, since at()
  // throws otherwise; path holds the steps being visited, from the outermost in.
  void visit(const StepRef& ref, std::vector<StepRef>& path, std::vector<const Step*>& out) {
    auto mark = marks_.find(ref);
    if (mark != marks_.end()) {
      if (mark->second == Mark::done) return;
      std::string cycle;
      auto from = std::find(path.begin(), path.end(), ref);
      // A step met while still active lies on the path, so the cycle starts there: with path a.1,
      // a.2, b.1 and a.2 met again, the text reads "a.2 -> b.1 -> a.2".
      for (auto it = from; it != path.end(); ++it) cycle += it->label() + " -> ";
      throw MigrationError("Dependencias circulares entre pasos: " + cycle + ref.label());
    }
    const Node& node = nodes_.at(ref);
    marks_[ref] = Mark::active;
    path.push_back(ref);
    for (const auto& dep : dependencies(*node.chain, node.index)) {
      // Checked before descending, so the error can name both the step and the dependency it
      // lacks.
      if (!nodes_.count(dep))
        throw MigrationError("El paso " + ref.label() + " depende de " + dep.label() + ", que no existe");
      visit(dep, path, out);
    }
    path.pop_back();
    marks_[ref] = Mark::done;
    out.push_back(&node.chain->steps[node.index]);
  }

 private:
  enum class Mark { active, done };
  std::map<StepRef, Node> nodes_;
  std::map<StepRef, Mark> marks_;
};

}  // namespace

std::vector<StepRef> dependencies(const Chain& chain, std::size_t index) {
  std::vector<StepRef> deps;
  if (index > 0) deps.push_back(chain.steps[index - 1].ref());
  for (const auto& d : chain.steps[index].depends_on) deps.push_back(d);
  return deps;
}

// Validates the whole chain before chains_ changes, so a rejected chain leaves the registry as it
// was. A replacement keeps the old chain's place in the walking order.
void ChainRegistry::add(Chain chain) {
  if (chain.app.empty()) throw MigrationError("Cadena de pasos sin etiqueta de aplicación");
  std::set<std::string> names;
  for (auto& step : chain.steps) {
    if (step.name.empty()) throw MigrationError("Paso sin nombre en la cadena de " + chain.app);
    if (!names.insert(step.name).second)
      throw MigrationError("Paso repetido en la cadena de " + chain.app + ": " + step.name);
    step.app = chain.app;
  }
  auto it = std::find_if(chains_.begin(), chains_.end(), [&](const Chain& c) { return c.app == chain.app; });
  if (it != chains_.end()) {
    *it = std::move(chain);
  } else {
    chains_.push_back(std::move(chain));
  }
}

const Chain* ChainRegistry::find(std::string_view app) const {
  for (const auto& c : chains_) {
    if (c.app == app) return &c;
  }
  return nullptr;
}

std::vector<const Step*> ChainRegistry::plan() const {
  Planner planner(chains_);
  std::vector<const Step*> out;
  std::vector<StepRef> path;
  for (const auto& chain : chains_) {
    for (const auto& step : chain.steps) planner.visit(step.ref(), path, out);
  }
  return out;
}

std::vector<const Step*> ChainRegistry::plan_for(std::string_view app) const {
  const Chain* chain = find(app);
  if (!chain) throw MigrationError("La aplicación «" + std::string(app) + "» no tiene pasos de esquema");
  // Planning everything first means a broken dependency in any chain is reported, even when this
  // application does not need it.
  const std::vector<const Step*> all = plan();
  if (chain->steps.empty()) return {};
  Planner planner(chains_);
  std::vector<const Step*> needed;
  std::vector<StepRef> path;
  // The last step reaches the rest of its chain through the implied dependency on the previous
  // step.
  planner.visit(chain->steps.back().ref(), path, needed);
  std::set<const Step*> wanted(needed.begin(), needed.end());
  std::vector<const Step*> out;
  // The walk from one step can order things differently. With chains p (p1) and q (q1, q2 needing
  // p1), the plan is p1, q1, q2 but the walk from q2 gives q1, p1, q2. Filtering the full plan
  // keeps the common order.
  for (const Step* s : all) {
    if (wanted.count(s)) out.push_back(s);
  }
  return out;
}

SchemaState ChainRegistry::final_state() const {
  SchemaState state;
  for (const Step* step : plan()) apply_step_state(*step, state);
  return state;
}

// On failure the operations before the failing one remain applied to state.
void apply_step_state(const Step& step, SchemaState& state) {
  for (const auto& op : step.operations) {
    try {
      op->apply_state(state);
    } catch (const MigrationError& e) {
      throw MigrationError(step.ref().label() + " (" + op->describe() + "): " + e.what());
    }
  }
}

ChainRegistry& registry() {
  // Built on the first call, with the platform's chains added before any caller sees it.
  static ChainRegistry instance = [] {
    ChainRegistry r;
    add_platform_chains(r);
    return r;
  }();
  return instance;
}

}  // namespace vel::core::migrations
