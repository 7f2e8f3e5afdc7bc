/*
 * Defines two seeding commands that share one shape. A setup function declares the `--taller`
 * option and returns a closure, which runs later, once the arguments are parsed. The closure turns
 * the option into workshops through resolver_talleres, hands them one by one to the seeding
 * service and prints the counts that come back. Problems the user can act on are raised as
 * CommandError.
 */
#include "vel_domain/seed_commands.h"

#include <CLI/CLI.hpp>
#include <memory>
#include <string>

#include "vel_domain/services/siembra.h"

namespace vel::domain {

namespace {

using core::CommandError;
using core::CommandOutput;
using core::CommandRunner;

constexpr const char* kAyudaTaller = "NIF o id del taller a sembrar. Por defecto: todos los talleres existentes.";

std::string n(std::int64_t v) { return std::to_string(v); }

CommandRunner setup_seed_catalogo(CLI::App& app) {
  // The parser fills this optional after the setup function has returned, so it lives on the heap
  // and the closure shares its ownership. A local variable would be gone by the time the option is
  // written. When the option is absent it stays empty, which means every workshop.
  auto taller = std::make_shared<std::optional<std::string>>();
  app.add_option("--taller", *taller, kAyudaTaller);
  return [taller](CommandOutput& out) {
    // The data file is read before anything else, so a missing or malformed
    // file stops the command before any write.
    std::vector<services::EntradaMarca> marcas;
    try {
      marcas = services::cargar_datos_catalogo();
    } catch (const services::ErrorDatosCatalogo& e) {
      throw CommandError(e.what());
    }
    // The entries read above are passed by pointer, so the file is read once however many
    // workshops there are.
    for (const Taller& t : resolver_talleres(*taller)) {
      const services::ResumenSeed r = services::sembrar_catalogo_taller(t, &marcas);
      out.write("Taller: " + t.str());
      out.write("  Marcas:  +" + n(r.marcas_creadas) + " creadas, ~" + n(r.marcas_actualizadas) +
                " actualizadas, =" + n(r.marcas_sin_cambios) + " sin cambios");
      out.write("  Modelos: +" + n(r.modelos_creados) + " creados, ~" + n(r.modelos_actualizados) +
                " actualizados, =" + n(r.modelos_sin_cambios) + " sin cambios");
      if (r.residuos_retirados != 0)
        out.write("  Residuos: " + n(r.residuos_retirados) +
                  " filas con slug colisionado soft-borradas (cedieron ante el dataset)");
    }
    out.success("seed_catalogo completado.");
  };
}

CommandRunner setup_seed_maestros(CLI::App& app) {
  auto taller = std::make_shared<std::optional<std::string>>();
  app.add_option("--taller", *taller, kAyudaTaller);
  return [taller](CommandOutput& out) {
    for (const Taller& t : resolver_talleres(*taller)) {
      const services::ResumenMaestros r = services::sembrar_maestros_taller(t);
      std::string linea = "Taller: " + t.str() + " — maestros: +" + n(r.creados) + " creados, ~" + n(r.actualizados) +
                          " actualizados, =" + n(r.sin_cambios) + " sin cambios";
      if (r.residuos_retirados != 0) linea += ", " + n(r.residuos_retirados) + " residuos retirados";
      out.write(linea);
    }
    out.success("seed_maestros_producto completado.");
  };
}

}  // namespace

std::vector<Taller> resolver_talleres(const std::optional<std::string>& identificador) {
  // Oldest workshop first, with the id to break ties, so reports come out in the same order on
  // each run.
  const auto todos = Taller::todos().order_by({"creado_en", "id"});
  if (!identificador) {
    auto talleres = todos.all();
    if (talleres.empty())
      throw CommandError(
          "No hay ningún taller en esta base de datos: el catálogo se siembra bajo un taller ya existente, "
          "nunca fabrica uno nuevo. Si es un escritorio/cloud recién instalado, esto es normal ANTES de que el "
          "Taller real exista (créalo o espera a que llegue por sync y reintenta). Si es una instancia de "
          "demo/escaparate, siembra primero el taller con `seed_demo`/`seed_showcase` y vuelve a ejecutar este "
          "comando.");
    return talleres;
  }
  // The NIF is tried first and the text is read as an id only when no NIF matches. Several
  // workshops may share a NIF, and then all of them are returned. An empty text is still looked up
  // as a NIF; only an absent value selects every workshop.
  auto talleres = todos.filter({{"nif", *identificador}}).all();
  if (talleres.empty()) {
    if (const auto id = core::Uuid::parse_lenient(*identificador)) talleres = todos.filter({{"pk", *id}}).all();
  }
  if (talleres.empty()) throw CommandError("No hay ningún taller con NIF o id '" + *identificador + "'.");
  return talleres;
}

void register_seed_commands(core::CommandRegistry& registry) {
  registry.add({"seed_catalogo", "Siembra el catálogo de marcas/modelos de vehículo (PK deterministas, diff-only).",
                setup_seed_catalogo});
  registry.add({"seed_maestros_producto",
                "Siembra los maestros de producto (Tipos/Familias/Ubicaciones; PK uuid5, diff-only).",
                setup_seed_maestros});
}

}  // namespace vel::domain
