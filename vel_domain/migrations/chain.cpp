/*
 * Joins the five step lists into one chain, in the order in which they are named, and hands it to
 * a registry. That order is the order of the steps, so a new list goes after those it builds on.
 */
#include "vel_domain/migrations/chain.h"

#include "vel_domain/migrations/steps.h"

namespace vel::domain::migrations {

core::migrations::Chain domain_chain() {
  core::migrations::Chain chain{std::string(kApp), {}};
  for (auto part : {detail::steps_0001_0010, detail::steps_0011_0020, detail::steps_0021_0032, detail::steps_0033_0044,
                    detail::steps_0045_0056}) {
    for (auto& step : part()) chain.steps.push_back(std::move(step));
  }
  return chain;
}

void register_domain_chain(core::migrations::ChainRegistry& registry) { registry.add(domain_chain()); }

void register_chain() { register_domain_chain(core::migrations::registry()); }

}  // namespace vel::domain::migrations
