/*
 * Answers permission questions from the user's flags first and reads the stored rows only when
 * those do not decide, matching names as whole text, so callers need the form that
 * permission_name() builds.
 */
#include "vel_core/auth/permission.h"

#include "vel_core/text.h"

namespace vel::core::auth {

std::string permission_name(const orm::Meta& meta, std::string_view action) {
  return meta.app + "." + std::string(action) + "_" + text::lower(meta.model_name);
}

bool has_perm(const User& user, std::string_view codename) {
  if (!user.is_active.get()) return false;
  if (user.is_superuser.get()) return true;
  // A user not yet stored has no rows to look up.
  if (!user.is_stored()) return false;
  return UserPermission::objects().filter({{"user", user.id.get()}, {"codename", std::string(codename)}}).exists();
}

void grant(const User& user, std::string_view codename) {
  if (UserPermission::objects().filter({{"user", user.id.get()}, {"codename", std::string(codename)}}).exists())
    return;
  UserPermission p;
  p.user = user.id.get();
  p.codename = std::string(codename);
  p.save();
}

const orm::Meta& register_permission_record() { return orm::register_record<UserPermission>(); }

}  // namespace vel::core::auth
