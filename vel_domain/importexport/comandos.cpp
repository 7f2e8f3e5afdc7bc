/*
 * Registers the importar_piloto command and carries it out. A run checks the folder, finds the one
 * workshop, runs the import inside that workshop's scope, and afterwards writes the CSV report and
 * prints the summary. Dry run and applied run go through the same import function; with --aplicar
 * it is wrapped in a transaction. Failures leave as CommandError, and then neither report nor
 * summary is produced.
 */
#include "vel_domain/importexport/comandos.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <string>

#include "vel_core/db/db.h"
#include "vel_domain/importexport/importador_piloto.h"
#include "vel_domain/importexport/lectura.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/tenancy.h"

namespace vel::domain::importexport {

namespace {

namespace fs = std::filesystem;
using core::CommandError;
using core::CommandOutput;
using core::CommandRunner;

// The option values live in shared pointers because CLI11 fills them while parsing, after this
// function has returned; the returned runner holds copies that keep them alive.
CommandRunner setup_importar_piloto(CLI::App& app) {
  auto carpeta = std::make_shared<std::string>(piloto::CARPETA_DEFECTO);
  auto aplicar = std::make_shared<bool>(false);
  app.add_option("--carpeta", *carpeta, "Carpeta con los cuatro .xlsx del programa anterior.");
  app.add_flag("--aplicar", *aplicar, "Escribe en la base de datos (en una transacción). Sin él: dry-run.");
  return [carpeta, aplicar](CommandOutput& out) {
    const fs::path dir(*carpeta);
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
      throw CommandError("No existe la carpeta «" + *carpeta + "» (usa --carpeta para indicar otra ruta).");
    const Taller taller = piloto::resolver_taller_unico();
    piloto::InformeImportacion informe;
    try {
      UsarTaller scope(taller.id.get());
      if (*aplicar) {
        // The transaction spans the whole import, so an exception from any row leaves this scope
        // before the handlers below turn it into a message.
        core::db::Atomic tx(core::db::alias_for(Cliente::model_meta().label, core::db::Operation::write));
        informe = piloto::ejecutar_importacion(dir, taller, true);
      } else {
        informe = piloto::ejecutar_importacion(dir, taller, false);
      }
    } catch (const CommandError&) {
      // Already worded for the operator, so it passes without the prefixes added below.
      throw;
    } catch (const ErrorLectura& e) {
      throw CommandError(std::string("No se pudo leer un libro: ") + e.what());
    } catch (const std::exception& e) {
      throw CommandError(std::string("La importación se ha deshecho entera: ") + e.what());
    }
    const fs::path ruta = dir / piloto::NOMBRE_INFORME;
    // Written in a dry run as well, and after the import's scope has closed.
    piloto::escribir_informe_csv(ruta, informe);
    for (const auto& l : piloto::resumen(informe, *aplicar, ruta)) {
      switch (l.estilo) {
        case piloto::LineaResumen::Estilo::aviso:
          out.warning(l.texto);
          break;
        case piloto::LineaResumen::Estilo::exito:
          out.success(l.texto);
          break;
        case piloto::LineaResumen::Estilo::normal:
          out.write(l.texto);
          break;
      }
    }
  };
}

}  // namespace

void register_importexport_commands(core::CommandRegistry& registry) {
  registry.add({"importar_piloto",
                "Importa los clientes, vehículos, órdenes y presupuestos del programa anterior (Cactus) en el taller "
                "piloto. Sin --aplicar es un dry-run: no escribe nada en la base de datos, solo informa.",
                setup_importar_piloto});
}

}  // namespace vel::domain::importexport
