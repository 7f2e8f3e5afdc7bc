#pragma once
// The framework's sign-in user, on the table "auth_user" (label "auth.User").
// Users are local to each node and never synchronised: the domain's user
// profiles materialise them from their password hashes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/datetime.h"
#include "vel_core/orm/orm.h"

namespace vel::core::auth {

class User : public orm::Model<User> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "auth", .name = "User", .verbose = "usuario", .verbose_plural = "usuarios", .table = "auth_user"};
  }

  orm::Field<std::int64_t> id{this, "id", orm::auto_id()};
  orm::Field<std::string> password{this, "password", orm::text(128).verbose("contraseña")};
  orm::Field<std::optional<Instant>> last_login{this, "last_login",
                                                orm::instant().null().blank().verbose("último inicio de sesión")};
  orm::Field<bool> is_superuser{this, "is_superuser", orm::boolean().verbose("superusuario"), false};
  orm::Field<std::string> username{this, "username", orm::text(150).unique().verbose("nombre de usuario")};
  orm::Field<std::string> first_name{this, "first_name", orm::text(150).blank().verbose("nombre")};
  orm::Field<std::string> last_name{this, "last_name", orm::text(150).blank().verbose("apellidos")};
  orm::Field<std::string> email{this, "email", orm::email().blank().verbose("correo electrónico")};
  orm::Field<bool> is_staff{this, "is_staff", orm::boolean().verbose("es personal"), false};
  orm::Field<bool> is_active{this, "is_active", orm::boolean().verbose("activo"), true};
  orm::Field<Instant> date_joined{this, "date_joined", orm::instant().dynamic_default().verbose("fecha de alta"),
                                  orm::loading() ? Instant{} : Instant::now()};

  std::string str() const override { return username; }

  // Stores the hash of `raw` (not saved).
  void set_password(std::string_view raw);
  void set_unusable_password();
  bool check_password(std::string_view raw) const;
  bool has_usable_password() const;

  // HMAC-SHA256 (hex) of the password hash under SECRET_KEY: kept in the
  // session at sign-in, so a later change of the password hash ends every
  // other session of the user.
  std::string session_auth_hash() const;
};

// Registers the record in the orm registry (idempotent).
const orm::Meta& register_user_record();

}  // namespace vel::core::auth
