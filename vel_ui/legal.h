#pragma once
// The program's own legal data: the holder and developer named by the legal
// pages, the version of the program terms accepted on the first-run welcome
// and the components listed on the about page; and the access to the accepted
// terms version kept in the desktop's installation file.
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace vel::ui {

// Version of the program terms. Raising it asks every desktop operator to
// accept the terms again at the next visit of the home page.
inline constexpr std::string_view TERMINOS_VERSION = "v1";
inline constexpr std::string_view TITULAR = "Velmora";
inline constexpr std::string_view DESARROLLADOR = "Equipo de desarrollo de Velmora";

// The platform components the program uses, each with its licence.
using Libreria = std::pair<std::string_view, std::string_view>;
inline constexpr std::array<Libreria, 12> LIBRERIAS = {{
    {"SQLite", "Dominio público"},
    {"PostgreSQL libpq", "Licencia PostgreSQL"},
    {"OpenSSL", "Apache License 2.0"},
    {"cpp-httplib", "MIT"},
    {"JSON for Modern C++ (nlohmann/json)", "MIT"},
    {"libvips", "LGPL 2.1 o posterior"},
    {"libheif", "LGPL 3.0"},
    {"libHaru", "Licencia zlib/libpng"},
    {"libxlsxwriter", "BSD de 2 cláusulas"},
    {"liborcus", "Mozilla Public License 2.0"},
    {"htmx", "BSD de cero cláusulas"},
    {"Chart.js", "MIT"},
}};

// Reader and writer of the accepted terms version in the installation file;
// the start-up installs them. Without them nothing has been accepted and
// nothing can be recorded.
struct FuenteOnboarding {
  std::function<std::string()> leer;
  std::function<void(std::string_view)> marcar;
};
void registrar_fuente_onboarding(FuenteOnboarding fuente);

// The accepted terms version, '' when none (or when it cannot be read).
std::string onboarding_aceptado();
// Records `version` as accepted. Throws std::runtime_error when no writer is
// installed and passes on the writer's errors.
void marcar_onboarding(std::string_view version);

// True on the desktop (VEL_OUTBOX_ACTIVO) while the accepted terms version
// differs from TERMINOS_VERSION: the home page sends the user to the welcome.
bool onboarding_pendiente();

}  // namespace vel::ui
