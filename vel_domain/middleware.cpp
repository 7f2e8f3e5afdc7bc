/*
 * Turns the signed-in user into a profile and a workshop and keeps them in force while the rest of
 * the request runs. perfil_activo does the reading, tenant_middleware stores the result as request
 * attributes and sets the current workshop, and the two request_ functions read the attributes
 * back. The tenant token is held by a scope object, so leaving the middleware restores the earlier
 * workshop.
 */
#include "vel_domain/middleware.h"

#include <exception>
#include <string>
#include <vector>

#include "vel_core/auth/auth.h"
#include "vel_core/db/registry.h"
#include "vel_core/log.h"
#include "vel_domain/tenancy.h"

namespace vel::domain {

namespace {

namespace http = core::http;

constexpr std::string_view kPerfil = "perfil";
constexpr std::string_view kTaller = "taller";

using PerfilPtr = std::shared_ptr<const PerfilUsuario>;
using TallerPtr = std::shared_ptr<const Taller>;

std::string read_alias(const orm::Meta& m) {
  std::string alias = core::db::alias_for(m.label, core::db::Operation::read);
  return alias.empty() ? "default" : alias;
}

// A record of type T filled from `values`, starting at `first`, one value per
// field of its metadata in order.
template <class T>
std::shared_ptr<T> fill(const std::vector<orm::Value>& values, std::size_t first, const std::string& alias) {
  auto record = std::make_shared<T>();
  const orm::Meta& m = T::model_meta();
  for (std::size_t i = 0; i < m.fields.size(); ++i) record->set_value(m.fields[i].name, values.at(first + i));
  orm::RecordAccess::mark_loaded(*record, alias);
  return record;
}

// Restores the current workshop when the request ends, also by an exception.
class TenantScope {
 public:
  // The token stays empty until set() is called, and the destructor then has nothing to restore.
  // Copying is barred because two copies would reset the same token.
  TenantScope() = default;
  ~TenantScope() {
    if (token_) reset_tenant(*token_);
  }
  TenantScope(const TenantScope&) = delete;
  TenantScope& operator=(const TenantScope&) = delete;
  void set(const core::Uuid& taller) { token_ = set_tenant(taller); }

 private:
  std::optional<TenantToken> token_;
};

}  // namespace

// The second query repeats the active and live conditions, so a profile switched off between the
// two reads is not returned.
std::optional<PerfilConTaller> perfil_activo(std::int64_t user_id) {
  try {
    const orm::Meta& pm = PerfilUsuario::model_meta();
    // The profile through its one-to-one link to the user: it counts only
    // when it is active and live.
    const auto found = orm::QuerySet::todos(pm).filter({{"user", user_id}}).values_list({"id", "activo", "borrado_en"});
    if (found.empty()) return std::nullopt;
    const auto& row = found.front();
    if (!row[1].is<bool>() || !row[1].as<bool>() || !row[2].is_null()) return std::nullopt;

    // Read again with its workshop in one query, again active and live.
    std::vector<std::string> columns;
    // fill reads by position, so the profile's fields come first and the workshop's follow: with
    // 12 profile fields, the workshop would start at value 12.
    for (const auto& f : pm.fields) columns.push_back(f.name);
    for (const auto& f : Taller::model_meta().fields) columns.push_back("taller__" + f.name);
    const auto rows = orm::QuerySet::todos(pm)
                          .filter({{"pk", row[0]}, {"activo", true}, {"borrado_en__isnull", true}})
                          .values_list(columns);
    if (rows.size() != 1) return std::nullopt;
    PerfilConTaller out{fill<PerfilUsuario>(rows.front(), 0, read_alias(pm)),
                        fill<Taller>(rows.front(), pm.fields.size(), read_alias(Taller::model_meta()))};
    if (!out.perfil->taller.has_value()) return std::nullopt;
    return out;
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel_domain.middleware"),
                           "No se pudo leer el perfil del usuario " + std::to_string(user_id), e);
    return std::nullopt;
  }
}

http::Middleware tenant_middleware() {
  return [](http::Request& request, const http::Handler& next) {
    // Cleared before the lookup, so nothing set earlier passes for this user's profile or
    // workshop.
    request.attributes.set<PerfilPtr>(std::string(kPerfil), nullptr);
    request.attributes.erase(kTaller);
    // Declared outside the `if` so that it outlives the call to next().
    TenantScope scope;
    if (const core::auth::User* user = core::auth::current_user(request)) {
      if (auto found = perfil_activo(user->id.get())) {
        request.attributes.set<TallerPtr>(std::string(kTaller), found->taller);
        request.attributes.set<PerfilPtr>(std::string(kPerfil), found->perfil);
        scope.set(found->perfil->taller.id());
      }
    }
    return next(request);
  };
}

// Null covers both an absent attribute and a stored null pointer. The request keeps ownership, so
// the result must not outlive the attribute.
const PerfilUsuario* request_perfil(const http::Request& request) {
  const PerfilPtr* p = request.attributes.get<PerfilPtr>(kPerfil);
  return p ? p->get() : nullptr;
}

const Taller* request_taller(const http::Request& request) {
  const TallerPtr* t = request.attributes.get<TallerPtr>(kTaller);
  return t ? t->get() : nullptr;
}

}  // namespace vel::domain
