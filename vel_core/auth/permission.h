#pragma once
// Per-record-type permissions of the framework's users: one row of
// "auth_user_permissions" per user and permission name, such as
// "vel_domain.change_cliente" (app, ".", action, "_", the record's name in
// lower case; the actions are view, add, change and delete).
//
// An active superuser holds every permission; an inactive user none.
#include <string>
#include <string_view>

#include "vel_core/auth/user.h"
#include "vel_core/orm/orm.h"

namespace vel::core::auth {

class UserPermission : public orm::Model<UserPermission> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "auth",
            .name = "UserPermission",
            .verbose = "permiso de usuario",
            .verbose_plural = "permisos de usuario",
            .table = "auth_user_permissions",
            .constraints = {{.name = "auth_user_permissions_user_codename_uniq",
                             .fields = {"user", "codename"},
                             .live_only = false}}};
  }
  orm::Field<std::int64_t> id{this, "id", orm::auto_id()};
  // auth_user.id; the table's foreign key removes the rows with the user.
  orm::Field<std::int64_t> user{this, "user", orm::int64().index().db_column("user_id")};
  orm::Field<std::string> codename{this, "codename", orm::text(100).verbose("permiso")};
};

// "vel_domain.change_cliente" for action "change" on vel_domain.Cliente.
std::string permission_name(const orm::Meta& meta, std::string_view action);

bool has_perm(const User& user, std::string_view codename);
// Gives the permission to the user (nothing when already held).
void grant(const User& user, std::string_view codename);

const orm::Meta& register_permission_record();

}  // namespace vel::core::auth
