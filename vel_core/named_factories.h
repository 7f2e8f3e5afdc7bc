#pragma once
// Backends chosen by name in the settings (file storage, mail): a process-wide
// table of factories, filled with built-in entries and by packages at start,
// read by the request threads.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "vel_core/errors.h"
#include "vel_core/settings.h"

namespace vel::core {

template <class Product>
class NamedFactories {
 public:
  using Factory = std::function<Product(const Settings&)>;

  explicit NamedFactories(std::string what, std::map<std::string, Factory, std::less<>> built_in = {})
      : what_(std::move(what)), factories_(std::move(built_in)) {}

  void add(std::string name, Factory factory) {
    std::lock_guard lock(mutex_);
    factories_.insert_or_assign(std::move(name), std::move(factory));
  }

  // The product of the factory registered as `name`; ImproperlyConfigured
  // ("<what> desconocido: 'name'") for an unknown name.
  Product create(std::string_view name, const Settings& settings) const {
    Factory factory;
    {
      std::lock_guard lock(mutex_);
      const auto it = factories_.find(name);
      if (it == factories_.end()) throw ImproperlyConfigured(what_ + " desconocido: '" + std::string(name) + "'");
      factory = it->second;
    }
    return factory(settings);
  }

 private:
  std::string what_;
  mutable std::mutex mutex_;
  std::map<std::string, Factory, std::less<>> factories_;
};

}  // namespace vel::core
