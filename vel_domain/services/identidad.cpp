/*
 * Normalises login identifiers, creates profiles and checks sign-ins against them. Creation and
 * sign-in pass the identifier through the same normalisation, so a phone typed with other spacing
 * still finds its profile. The password hash lives in the profile and is copied to an
 * authentication user whose name is the profile's id; creating a profile or changing its password
 * ends by refreshing that copy. Sign-in reads only the profiles, never the copied user.
 */
#include "vel_domain/services/identidad.h"

#include <sodium.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "vel_core/auth/password.h"
#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/text.h"

namespace vel::domain::services {

namespace {

// Python's notion of white space, the no-break spaces included.
bool es_blanco(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; a
// stray byte counts as one unit and is never a blank.
std::size_t siguiente(std::string_view s, std::size_t i, char32_t& cp) {
  // The lead byte gives the length and each continuation byte adds six bits: C2 A0 becomes 0x02 <<
  // 6 | 0x20 = 0xA0, a no-break space. Malformed input yields U+FFFD and length 1, so a caller's
  // loop moves forward on any bytes.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return n;
}

bool es_separador(char c) { return c == '-' || c == '.' || c == '(' || c == ')'; }
bool es_digito(char c) { return c >= '0' && c <= '9'; }
bool es_letra(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string entre_comillas(std::string_view s) { return "'" + std::string(s) + "'"; }

// Digits, blanks, hyphens, points and brackets only.
bool solo_caracteres_de_telefono(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    const std::size_t n = siguiente(s, i, cp);
    // The cp < 0x80 test must come before the casts: U+0130 cut down to a char would be 0x30 and
    // pass as the digit 0.
    if (!(cp < 0x80 && (es_digito(static_cast<char>(cp)) || es_separador(static_cast<char>(cp)))) && !es_blanco(cp))
      return false;
    i += n;
  }
  return true;
}

// The first character has to be a letter, which keeps aliases apart from phones, as those start
// with "+" or a digit.
bool es_alias(std::string_view s) {
  if (s.size() < 3 || s.size() > 20 || !es_letra(s.front())) return false;
  for (char c : s.substr(1))
    if (!es_letra(c) && !es_digito(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// The database that profile writes go to, so the transactions below open on the same one the saves
// use.
std::string alias_escritura() {
  return core::db::alias_for(PerfilUsuario::model_meta().label, core::db::Operation::write);
}

// The live, active profiles matching the identifier (ignoring case), of one
// workshop or of every live one, in workshop order.
std::vector<PerfilUsuario> candidatos(const std::optional<core::Uuid>& taller, const std::string& identificador) {
  // Deactivated or tombstoned profiles, and those of tombstoned workshops, drop out here, so for
  // sign-in they look the same as an unknown identifier. The fixed order makes the result
  // repeatable when several profiles match.
  auto q = PerfilUsuario::todos().filter({{"telefono_login__iexact", identificador},
                                          {"activo", true},
                                          {"borrado_en__isnull", true},
                                          {"taller__borrado_en__isnull", true}});
  if (taller) q = q.filter({{"taller", *taller}});
  return q.order_by({"taller", "id"}).all();
}

std::optional<PerfilUsuario> autenticar(const std::optional<core::Uuid>& taller, std::string_view identificador,
                                        std::string_view password) {
  std::string normalizado;
  try {
    normalizado = normalizar_identificador(identificador);
  } catch (const core::DomainError&) {
    // A malformed identifier is an ordinary failed sign-in, not an error for the caller.
    return std::nullopt;
  }
  auto perfiles = candidatos(taller, normalizado);
  if (perfiles.empty()) {
    // As slow as a wrong password, so unknown identifiers cannot be told apart.
    core::auth::dummy_password_check(password);
    return std::nullopt;
  }
  // Without a workshop the same identifier may match one profile in each of several workshops,
  // each with its own password, so a mismatch moves on to the next candidate.
  for (auto& perfil : perfiles)
    if (core::auth::check_password(password, perfil.password_hash.get())) return std::move(perfil);
  return std::nullopt;
}

}  // namespace

std::string normalizar_telefono(std::string_view telefono) {
  std::string limpio;
  for (std::size_t i = 0; i < telefono.size();) {
    char32_t cp;
    const std::size_t n = siguiente(telefono, i, cp);
    // Only blanks and separators are dropped. Any other character stays in, so the digit check
    // further down refuses it instead of quietly losing it.
    if (!es_blanco(cp) && !(n == 1 && es_separador(telefono[i]))) limpio.append(telefono.substr(i, n));
    i += n;
  }
  // The "00" step has to run before the "+34" one: "0034 600-111-222" becomes "+34600111222",
  // while in the other order it would become "+340034600111222".
  if (limpio.starts_with("00")) limpio.replace(0, 2, "+");
  if (!limpio.starts_with("+")) limpio.insert(0, "+34");

  const std::string_view digitos = std::string_view(limpio).substr(1);
  // The country code counts towards the 9 to 15 digits: "600111222" has 11 once prefixed, while
  // "12345" becomes "+3412345" with 7 and is refused.
  bool valido = digitos.size() >= 9 && digitos.size() <= 15;
  for (char c : digitos) valido = valido && es_digito(c);
  if (!valido)
    throw core::DomainError("Número de teléfono inválido: " + entre_comillas(telefono) +
                            ". Formato esperado E.164, p. ej. +34600111222 (9-15 dígitos tras el '+').");
  return limpio;
}

std::string normalizar_identificador(std::string_view valor) {
  const std::string texto = core::text::strip(valor);
  // The first character is tested apart because "+" is allowed only there. Text such as "600abc"
  // is not a phone and, starting with a digit, cannot be an alias either, so it ends in the error
  // below.
  if (!texto.empty() && (texto.front() == '+' || es_digito(texto.front())) &&
      solo_caracteres_de_telefono(std::string_view(texto).substr(1)))
    return normalizar_telefono(texto);
  if (es_alias(texto)) return texto;
  throw core::DomainError("Identificador de login inválido: " + entre_comillas(valor) +
                          ". Usa un teléfono o un alias de 3-20 caracteres (letras, dígitos, '.', '-', '_', "
                          "empezando por letra).");
}

std::string generar_password_legible(std::size_t longitud) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("No se pudo iniciar la fuente aleatoria (libsodium).");
  std::string out(longitud, ' ');
  const auto n = static_cast<std::uint32_t>(ALFABETO_PASSWORD_LEGIBLE.size());
  // randombytes_uniform avoids the bias of a plain remainder: 57 does not divide 2^32, so some
  // symbols would come up slightly more often.
  for (char& c : out) c = ALFABETO_PASSWORD_LEGIBLE[randombytes_uniform(n)];
  return out;
}

PerfilUsuario crear_perfil(const core::Uuid& taller, const DatosPerfil& datos) {
  core::db::Atomic tx(alias_escritura());
  const std::string identificador = normalizar_identificador(datos.telefono);
  // The filter leaves activo out, so a deactivated profile keeps its identifier taken until it is
  // tombstoned.
  const bool repetido =
      PerfilUsuario::todos()
          .filter({{"taller", taller}, {"telefono_login__iexact", identificador}, {"borrado_en__isnull", true}})
          .exists();
  if (repetido)
    throw core::DomainError("Ya existe un perfil activo con el identificador " + entre_comillas(identificador) +
                            " en este taller.");
  if (datos.rol == Rol::cliente && !datos.cliente)
    throw core::DomainError("Un perfil con rol 'cliente' necesita un Cliente asociado.");

  PerfilUsuario perfil;
  perfil.taller = taller;
  perfil.rol = datos.rol;
  perfil.telefono_login = identificador;
  perfil.nombre = datos.nombre;
  perfil.cliente = datos.cliente;
  perfil.activo = true;
  perfil.password_hash = core::auth::make_password(datos.password);
  // The row has to exist before the synchronisation, which sets its user column with an update by
  // primary key.
  perfil.save();
  sincronizar_user_desde_perfil(perfil);
  return perfil;
}

void establecer_password(PerfilUsuario& perfil, std::string_view password) {
  core::db::Atomic tx(alias_escritura());
  perfil.password_hash = core::auth::make_password(password);
  // Other unsaved changes in the caller's object are not written by this call.
  perfil.save({.update_fields = {"password_hash", "actualizado_en", "version_fila"}});
  sincronizar_user_desde_perfil(perfil);
}

core::auth::User sincronizar_user_desde_perfil(PerfilUsuario& perfil) {
  const std::string nombre_usuario = perfil.id.get().str();
  auto user = core::auth::User::objects().filter({{"username", nombre_usuario}}).first();
  const bool nuevo = !user;
  if (nuevo) {
    user.emplace();
    user->username = nombre_usuario;
  }
  // Copied as it is; hashing it again would make the user's password never match.
  user->password = perfil.password_hash.get();
  user->is_active = perfil.activo.get() && !perfil.esta_borrado();
  user->first_name = core::text::cut(perfil.nombre.get(), 30);
  if (nuevo)
    user->save();
  else
    user->save({.update_fields = {"password", "is_active", "first_name"}});

  // A new user has its id only after the save above. On later calls the ids agree and no update is
  // issued.
  if (perfil.user.get() != user->id.get()) {
    // The column never travels: a direct update, no new row version.
    PerfilUsuario::todos().filter({{"pk", perfil.id.get()}}).update({{"user", user->id.get()}});
    // Keeps the caller's object in step with the row, which the direct update does not touch.
    perfil.user = user->id.get();
  }
  return std::move(*user);
}

std::optional<PerfilUsuario> autenticar_por_telefono(const core::Uuid& taller, std::string_view identificador,
                                                     std::string_view password) {
  return autenticar(taller, identificador, password);
}

std::optional<PerfilUsuario> autenticar_por_telefono(std::string_view identificador, std::string_view password) {
  return autenticar(std::nullopt, identificador, password);
}

}  // namespace vel::domain::services
