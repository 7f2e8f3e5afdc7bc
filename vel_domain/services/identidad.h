#pragma once
// Login identifiers, readable passwords, user profiles and sign-in.
//
// A profile's login identifier is an E.164 phone number or a staff alias.
// Each node keeps its own authentication user per profile, named after the
// profile's id and holding the profile's password hash, so a password set on
// one node works on every node without the plain password ever travelling.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/auth/user.h"
#include "vel_core/uuid.h"
#include "vel_domain/models/perfil.h"

namespace vel::domain::services {

// 52 ASCII letters and the digits, without 0, O, 1, l and I (57 symbols).
inline constexpr std::string_view ALFABETO_PASSWORD_LEGIBLE =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// Blanks (any white space), hyphens, points and round brackets removed, a
// leading "00" turned into "+", "+34" put in front when there is no "+"; the
// result must be "+" and 9 to 15 digits. core::DomainError otherwise.
std::string normalizar_telefono(std::string_view telefono);

// A phone (leading "+" or digit, then only digits, blanks, hyphens, points and
// brackets) normalised; else a staff alias (a letter and 2 to 19 ASCII
// letters, digits, "_", "." or "-") as typed, trimmed. core::DomainError when
// it is neither.
std::string normalizar_identificador(std::string_view valor);

// `longitud` symbols drawn uniformly and independently from the readable
// alphabet with a cryptographically secure source.
std::string generar_password_legible(std::size_t longitud = 10);

struct DatosPerfil {
  std::string rol;
  std::string telefono;  // the identifier as typed
  std::string password;  // plain
  std::string nombre{};
  std::optional<core::Uuid> cliente{};
};

// In one transaction: the profile of `taller` with the normalised identifier
// and the hash of the password, and its authentication user. DomainError for
// a bad identifier, one already used by a live profile of the workshop
// (ignoring case), or a customer profile without customer.
PerfilUsuario crear_perfil(const core::Uuid& taller, const DatosPerfil& datos);

// Stores the hash of `password` (saving only password_hash and the two
// synchronisation stamps) and updates the authentication user.
void establecer_password(PerfilUsuario& perfil, std::string_view password);

// The node's authentication user of the profile, created or updated: user
// name = the profile's id, password = password_hash as is, active = activo and
// not tombstoned, first name = the first 30 characters of nombre. Points the
// profile's `user` column at it without a new row version.
core::auth::User sincronizar_user_desde_perfil(PerfilUsuario& perfil);

// The live, active profile of `taller` with that identifier (ignoring case)
// and password, or none. Never raises for bad input; an identifier without a
// profile still costs one password verification.
std::optional<PerfilUsuario> autenticar_por_telefono(const core::Uuid& taller, std::string_view identificador,
                                                     std::string_view password);

// The same over every live workshop at once, for the sign-in screens: the
// candidates of all workshops come from one query and only they are
// verified, in workshop order; the first that verifies is returned.
std::optional<PerfilUsuario> autenticar_por_telefono(std::string_view identificador, std::string_view password);

}  // namespace vel::domain::services
