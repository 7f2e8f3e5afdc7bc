/*
 * Defines four console commands that prepare an instance: creating its workshop, its first admins,
 * the site superuser and individual workshop users. Each setup function declares its options and
 * returns a runner, which does the work once the command line has been parsed. The three bootstrap
 * commands read the environment, skip quietly when their values are missing and can be repeated on
 * every start. bootstrap_taller has to come before bootstrap_admin on an empty database, because
 * the admins are attached to the oldest workshop. User creation goes through the identity
 * services, whose domain and validation errors are turned into command messages.
 */
#include "vel_domain/provision_commands.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/auth/password.h"
#include "vel_core/auth/user.h"
#include "vel_core/errors.h"
#include "vel_core/text.h"
#include "vel_core/uuid.h"
#include "vel_domain/models/ajuste_interno.h"
#include "vel_domain/models/perfil.h"
#include "vel_domain/models/taller.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/tenancy.h"

namespace vel::domain {

namespace {

using core::CommandError;
using core::CommandOutput;
using core::CommandRunner;
using EnvFn = std::function<core::Env()>;

// The variable's value trimmed of surrounding white space; "" when unset.
std::string leer(const core::Env& env, std::string_view nombre) {
  return core::text::strip(core::env_get(env, nombre).value_or(""));
}

// The first of the two variables that is non-empty after trimming.
std::string leer(const core::Env& env, std::string_view nombre, std::string_view alternativa) {
  std::string valor = leer(env, nombre);
  // A variable holding only blanks counts as unset, so the alternative is still consulted.
  return valor.empty() ? leer(env, alternativa) : valor;
}

// Every workshop row, tombstones included, oldest first.
std::optional<Taller> taller_mas_antiguo() { return Taller::todos().order_by({"creado_en", "id"}).first(); }

// ---------------------------------------------------------------------------
// bootstrap_taller

CommandRunner setup_bootstrap_taller(CLI::App& app, EnvFn entorno) {
  // The parser writes into these strings after this function has returned. Shared ownership keeps
  // them alive, because the runner below captures both pointers; plain locals would leave the
  // options bound to dead storage.
  auto opcion_id = std::make_shared<std::string>();
  auto opcion_nombre = std::make_shared<std::string>();
  app.add_option("--taller-id", *opcion_id, "UUID del taller. Por defecto: VEL_BOOTSTRAP_TALLER_ID.");
  app.add_option("--nombre", *opcion_nombre, "Nombre del taller. Por defecto: VEL_BOOTSTRAP_TALLER_NOMBRE.");
  return [opcion_id, opcion_nombre, entorno](CommandOutput& out) {
    // The environment is fetched when the command runs, not when it is set up, so the runner sees
    // the values current at that moment.
    const core::Env env = entorno();
    std::string tid = core::text::strip(*opcion_id);
    // An option wins over the environment, and an option made only of blanks falls back to it. The
    // name is resolved separately, so the id may come from the command line and the name from a
    // variable.
    if (tid.empty()) tid = leer(env, "VEL_BOOTSTRAP_TALLER_ID");
    std::string nombre = core::text::strip(*opcion_nombre);
    if (nombre.empty()) nombre = leer(env, "VEL_BOOTSTRAP_TALLER_NOMBRE");
    if (tid.empty() || nombre.empty()) {
      out.write("bootstrap_taller: sin --taller-id/--nombre (ni env), omitido");
      return;
    }
    // A missing id is a normal skip, but an unreadable one stops the command with an error, as
    // going on would leave the instance without its expected workshop.
    const std::optional<core::Uuid> id = core::Uuid::parse_lenient(tid);
    if (!id) throw CommandError("bootstrap_taller: taller-id no es un UUID válido: '" + tid + "'");

    // The search includes deleted rows, so a workshop that was deleted under this id is neither
    // created again nor revived. An existing one keeps its name even if the given name has
    // changed.
    if (Taller::todos().filter({{"pk", *id}}).exists()) {
      out.write("bootstrap_taller: el Taller " + id->str() + " ya existía, no se toca");
      return;
    }
    Taller taller;
    // The id is set by hand so that the row carries the identifier the instance was provisioned
    // with.
    taller.id = *id;
    taller.nombre_comercial = nombre;
    // One name is all the command receives, so it fills both columns until the real legal name is
    // entered.
    taller.razon_social = nombre;
    taller.nif = "";
    try {
      // The NIF stays empty until the workshop completes its data on its
      // settings screen, so the blank rule is not applied here.
      taller.save({.full_validation = false});
    } catch (const core::ValidationError& e) {
      throw CommandError(std::string("bootstrap_taller: ") + e.what());
    }
    out.success("bootstrap_taller: Taller '" + nombre + "' creado (" + id->str() + ")");
  };
}

// ---------------------------------------------------------------------------
// bootstrap_admin

struct CuentaAdmin {
  std::string identificador;  // as given, trimmed
  std::string password;
};

// Lower-casing matches the case-insensitive profile search in procesar_cuenta: "Ana" and "ANA"
// lead to the same profile and must share one marker, whose key ends in "ana".
std::string clave_marcador(const std::string& identificador_normalizado) {
  return std::string(kPrefijoMarcadorAdmin) + core::text::lower(identificador_normalizado);
}

std::optional<AjusteInterno> leer_marcador(const std::string& clave) {
  return AjusteInterno::objects().filter({{"clave", clave}}).first();
}

// The marker holds a salted PBKDF2 hash of the password last applied from
// the environment, never the password or a plain digest of it.
void guardar_marcador(const std::string& clave, std::optional<AjusteInterno> marcador, const std::string& password) {
  if (!marcador) {
    marcador.emplace();
    marcador->clave = clave;
  }
  marcador->valor = core::auth::make_password(password);
  marcador->save();
}

// Brings one account in line with the environment. It has four outcomes: no profile, create it;
// profile without marker, record the password only; marker that does not match, apply the new
// password; marker that matches, do nothing. Errors in normalising or creating are reported and
// end only this call, so the next account is still handled.
void procesar_cuenta(const CuentaAdmin& cuenta, const Taller& taller, CommandOutput& out) {
  std::string normalizado;
  try {
    normalizado = services::normalizar_identificador(cuenta.identificador);
  } catch (const core::DomainError& e) {
    out.error("bootstrap_admin: " + e.message());
    return;
  }
  const std::string clave = clave_marcador(normalizado);
  // The creation date and id order make the choice repeatable if several profiles match.
  std::optional<PerfilUsuario> perfil =
      PerfilUsuario::objects().filter({{"telefono_login__iexact", normalizado}}).order_by({"creado_en", "id"}).first();
  std::optional<AjusteInterno> marcador = leer_marcador(clave);
  const std::string en_linea = "bootstrap_admin: '" + cuenta.identificador + "' ya existe, ";

  if (!perfil) {
    PerfilUsuario creado;
    try {
      creado = services::crear_perfil(taller.id.get(), {.rol = std::string(Rol::admin),
                                                        .telefono = cuenta.identificador,
                                                        .password = cuenta.password,
                                                        .nombre = normalizado});
    } catch (const core::DomainError& e) {
      out.error("bootstrap_admin: error al crear — " + e.message());
      return;
    } catch (const core::ValidationError& e) {
      out.error(std::string("bootstrap_admin: error al crear — ") + e.what());
      return;
    }
    // The marker is written after the profile exists. If the run stops between the two, the next
    // one finds a profile without a marker and just records the password. A marker left from an
    // earlier profile is reused here.
    guardar_marcador(clave, std::move(marcador), cuenta.password);
    out.success("bootstrap_admin: admin '" + creado.telefono_login.get() + "' creado en taller '" +
                taller.nombre_comercial.get() + "'");
    return;
  }
  if (!marcador) {
    // Accounts that predate the markers: the present environment password is
    // taken as applied, so the account's own password is left alone.
    guardar_marcador(clave, std::nullopt, cuenta.password);
    out.write(en_linea + "marcador sembrado (password intacta)");
    return;
  }
  // The comparison is with the marker, not with the account's present password. Say the
  // environment holds "A" and the user later changes the password to "B": "A" still matches the
  // marker, so "B" stays. Once the environment says "C", the check fails and the account gets "C".
  if (!core::auth::check_password(cuenta.password, marcador->valor.get())) {
    // The password goes first and the marker second. In the reverse order, a failure between them
    // would make the next run believe that the new password was already applied.
    services::establecer_password(*perfil, cuenta.password);
    guardar_marcador(clave, std::move(marcador), cuenta.password);
    out.write(en_linea + "contraseña actualizada (env nueva)");
    return;
  }
  out.write(en_linea + "sin cambios");
}

CommandRunner setup_bootstrap_admin(CLI::App&, EnvFn entorno) {
  return [entorno](CommandOutput& out) {
    const core::Env env = entorno();
    std::vector<CuentaAdmin> cuentas;
    // Each account is taken by value because the elements of an initializer list are const; the
    // copy can then be moved into the vector.
    for (CuentaAdmin c :
         {CuentaAdmin{leer(env, "VEL_BOOTSTRAP_ADMIN_USUARIO", "VEL_BOOTSTRAP_ADMIN_TELEFONO"),
                      leer(env, "VEL_BOOTSTRAP_ADMIN_PASSWORD")},
          CuentaAdmin{leer(env, "VEL_BOOTSTRAP_ADMIN2_USUARIO"), leer(env, "VEL_BOOTSTRAP_ADMIN2_PASSWORD")}}) {
      // An account with only a name or only a password is dropped without a message, and the other
      // one still counts.
      if (!c.identificador.empty() && !c.password.empty()) cuentas.push_back(std::move(c));
    }
    if (cuentas.empty()) {
      out.write("bootstrap_admin: sin variables, omitido");
      return;
    }
    const std::optional<Taller> taller = taller_mas_antiguo();
    if (!taller) {
      out.warning("bootstrap_admin: no hay ningún taller; ejecuta seed_demo primero.");
      return;
    }
    // Stays alive until the runner returns, so both accounts are processed with this workshop as
    // the one in use.
    UsarTaller scope(taller->id.get());
    for (const CuentaAdmin& cuenta : cuentas) procesar_cuenta(cuenta, *taller, out);
  };
}

// ---------------------------------------------------------------------------
// bootstrap_superuser

CommandRunner setup_bootstrap_superuser(CLI::App&, EnvFn entorno) {
  return [entorno](CommandOutput& out) {
    const core::Env env = entorno();
    const std::string usuario = leer(env, "VEL_SITIO_SUPERUSER_USUARIO", "VEL_SITIO_SUPERUSER_USERNAME");
    const std::string password = leer(env, "VEL_SITIO_SUPERUSER_PASSWORD");
    if (usuario.empty() || password.empty()) {
      out.write("bootstrap_superuser: sin variables, omitido");
      return;
    }
    std::optional<core::auth::User> user = core::auth::User::objects().filter({{"username", usuario}}).first();
    // Taken before emplace(), after which the optional is full and could no longer tell a new user
    // from an existing one.
    const bool nuevo = !user;
    if (nuevo) {
      user.emplace();
      user->username = usuario;
    }
    // The environment is the source of truth: flags and password every run.
    user->is_staff = true;
    user->is_superuser = true;
    user->is_active = true;
    user->set_password(password);
    try {
      user->save();
    } catch (const core::ValidationError& e) {
      throw CommandError(std::string("bootstrap_superuser: ") + e.what());
    }
    out.success("bootstrap_superuser: superusuario '" + usuario + "' " + (nuevo ? "creado" : "actualizado"));
  };
}

// ---------------------------------------------------------------------------
// crear_usuario_taller

struct OpcionesUsuario {
  // The members are filled by the command-line parser. Only the NIF is optional, so leaving it out
  // can be told apart from giving a value.
  std::string telefono;
  std::string password;
  std::string rol;
  std::string nombre;
  std::optional<std::string> taller_nif;
};

// Finds the workshop by NIF, or takes the oldest one when the NIF is absent or empty. A NIF that
// matches nothing is an error and does not fall back to the oldest, which would put the user in
// the wrong workshop.
Taller taller_para_usuario(const std::optional<std::string>& nif) {
  const auto todos = Taller::todos().order_by({"creado_en", "id"});
  if (nif && !nif->empty()) {
    // The NIF is not unique among workshops: the oldest one holding it.
    if (auto t = todos.filter({{"nif", *nif}}).first()) return std::move(*t);
    throw CommandError("No se encontró ningún taller con NIF '" + *nif + "'.");
  }
  if (auto t = todos.first()) return std::move(*t);
  throw CommandError("No hay ningún taller en la base de datos. Ejecuta 'seed_demo' o crea un taller antes.");
}

CommandRunner setup_crear_usuario_taller(CLI::App& app) {
  // The options write into this object during parsing, and the runner's captured pointer keeps it
  // alive until then.
  auto o = std::make_shared<OpcionesUsuario>();
  app.add_option("--telefono", o->telefono, "Teléfono de login (se normaliza E.164).")->required();
  app.add_option("--password", o->password, "Contraseña en texto plano.")->required();
  const CLI::Validator rol_valido(
      [](std::string& valor) -> std::string {
        // In CLI11 an empty result means the value is accepted and any other text is the error
        // shown. The accepted roles come from Rol::choices(), but the message lists them by hand,
        // so update both together.
        if (Rol::choices().contains(valor)) return {};
        return "rol no válido '" + valor + "': usa admin, mecanico, facturacion o cliente";
      },
      "ROL");
  app.add_option("--rol", o->rol, "Rol del usuario: admin, mecanico, facturacion, cliente.")
      ->required()
      ->check(rol_valido);
  app.add_option("--nombre", o->nombre, "Nombre visible del empleado.");
  app.add_option("--taller-nif", o->taller_nif, "NIF del taller. Si se omite, usa el primer taller existente.");
  return [o](CommandOutput& out) {
    const Taller taller = taller_para_usuario(o->taller_nif);
    // Opened before the profile is created, so that the creation runs with the chosen workshop in
    // use.
    UsarTaller scope(taller.id.get());
    PerfilUsuario perfil;
    try {
      perfil = services::crear_perfil(
          taller.id.get(), {.rol = o->rol, .telefono = o->telefono, .password = o->password, .nombre = o->nombre});
    } catch (const core::DomainError& e) {
      // Both kinds of failure become a CommandError, so a rejected user makes the command fail;
      // bootstrap_admin only reports it and goes on.
      throw CommandError(e.message());
    } catch (const core::ValidationError& e) {
      throw CommandError(e.what());
    }
    out.success("Usuario creado: " + perfil.telefono_login.get() + " | rol=" + perfil.rol.get() +
                " | taller=" + taller.nombre_comercial.get());
  };
}

}  // namespace

// Adds each command with its name, help text and setup function. The environment source is copied
// into the bootstrap setups through lambdas, as the registry passes only the CLI app.
void register_provision_commands(core::CommandRegistry& registry, std::function<core::Env()> entorno) {
  registry.add({"bootstrap_taller",
                "Crea/asegura el Taller de una instancia aprovisionada con su taller_id (idempotente). Lee "
                "--taller-id/--nombre o las env VEL_BOOTSTRAP_TALLER_ID/_NOMBRE. Sin ellas: no-op.",
                [entorno](CLI::App& app) { return setup_bootstrap_taller(app, entorno); }});
  registry.add({"bootstrap_admin",
                "Crea los admin iniciales del taller desde variables de entorno "
                "(VEL_BOOTSTRAP_ADMIN[2]_USUARIO/_PASSWORD). Idempotente por identificador; re-aplica la password "
                "SOLO si la env cambió (marcador en AjusteInterno).",
                [entorno](CLI::App& app) { return setup_bootstrap_admin(app, entorno); }});
  registry.add({"bootstrap_superuser",
                "Crea/asegura el superusuario del sitio de administración desde VEL_SITIO_SUPERUSER_USUARIO y "
                "VEL_SITIO_SUPERUSER_PASSWORD (idempotente; la env es la fuente de verdad: flags y password se "
                "re-aplican en cada ejecución).",
                [entorno](CLI::App& app) { return setup_bootstrap_superuser(app, entorno); }});
  registry.add(
      {"crear_usuario_taller", "Crea un perfil de usuario (empleado) en un taller.", setup_crear_usuario_taller});
}

}  // namespace vel::domain
