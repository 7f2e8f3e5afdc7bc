#pragma once
// The user profile of everyone who logs in, staff or customer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/cliente.h"

namespace vel::domain {

struct Rol {
  static constexpr std::string_view admin = "admin";
  static constexpr std::string_view mecanico = "mecanico";
  static constexpr std::string_view facturacion = "facturacion";
  static constexpr std::string_view cliente = "cliente";
  static const orm::Choices& choices();
};

class PerfilUsuario : public orm::Model<PerfilUsuario, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "PerfilUsuario",
            .verbose = "Perfil de usuario",
            .verbose_plural = "Perfiles de usuario",
            .constraints = {{.name = "uniq_perfil_telefono_por_taller", .fields = {"taller", "telefono_login"}}}};
  }

  // The node's own authentication user (auth_user.id), one per profile.
  // Local to each node: it never travels.
  orm::Field<std::optional<std::int64_t>> user{this, "user",
                                               orm::int64().null().blank().unique().db_column("user_id").sync(false)};
  orm::Field<std::string> rol{this, "rol", orm::text(20).choices(Rol::choices()), std::string(Rol::admin)};
  // Required when rol is `cliente`.
  orm::Ref<Cliente> cliente{this, "cliente", orm::ref(orm::OnDelete::protect).null().blank().related_name("perfiles")};
  orm::Field<std::string> nombre{
      this, "nombre",
      orm::text(120).blank().help("Nombre visible del empleado. Para clientes se usa el nombre del Cliente.")};
  orm::Field<std::string> telefono_login{
      this, "telefono_login",
      orm::text(20).help("Teléfono normalizado E.164 (p. ej. +34600111222). Es el 'usuario' del login.")};
  // Always the password hash, never the plain password.
  orm::Field<std::string> password_hash{this, "password_hash", orm::text(128).blank()};
  // An inactive profile cannot log in.
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};

  // ValidationError on `cliente` for a customer profile without a customer.
  void clean() const override;

  // "{nombre or telefono_login} ({label of rol})".
  std::string str() const override;
};

}  // namespace vel::domain
