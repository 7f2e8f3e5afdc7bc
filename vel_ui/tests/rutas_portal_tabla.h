#pragma once
// The portal's route table as the program must have it: every address under
// /portal/ with its URL name and whether the customer guard covers it (22
// rows). portal_rutas_test.cpp checks the registered routes against it.
#include <string>
#include <vector>

namespace uitest {

struct FilaRutaPortal {
  std::string path;  // relative to /portal/ ("" is the portal's home)
  std::string name;  // URL name in namespace portal
  bool guardada;     // passes requiere_cliente
  std::string metodos;  // "GET", "POST" or "GET POST"
};

inline const std::vector<FilaRutaPortal>& RUTAS_PORTAL() {
  static const std::vector<FilaRutaPortal> filas = {
      {"entrar/", "entrar", false, "GET POST"},
      {"salir/", "salir", false, "POST"},
      {"", "inicio", true, "GET"},
      {"contador/", "contador", true, "GET"},
      {"vehiculos/", "vehiculos", true, "GET"},
      {"vehiculos/<uuid:pk>/", "vehiculo_detalle", true, "GET"},
      {"presupuestos/", "presupuestos", true, "GET"},
      {"presupuestos/<uuid:pk>/", "presupuesto_detalle", true, "GET"},
      {"presupuestos/<uuid:pk>/decidir/", "presupuesto_decidir", true, "POST"},
      {"reparaciones/", "reparaciones", true, "GET"},
      {"reparaciones/<uuid:pk>/", "reparacion_detalle", true, "GET"},
      {"citas/", "citas", true, "GET POST"},
      {"citas/franjas/", "franjas", true, "GET"},
      {"citas/<uuid:pk>/aceptar/", "cita_aceptar", true, "POST"},
      {"citas/<uuid:pk>/rechazar/", "cita_rechazar", true, "POST"},
      {"mensajes/", "mensajes", true, "GET POST"},
      {"mensajes/hilo/", "mensajes_hilo", true, "GET"},
      {"presupuestos/<uuid:pk>/pdf/", "presupuesto_pdf", true, "GET"},
      {"reparaciones/<uuid:pk>/pdf/", "orden_pdf", true, "GET"},
      {"cuenta/", "cuenta", true, "GET POST"},
      {"consentimientos/", "consentimientos", true, "GET POST"},
      {"politica/", "politica", true, "GET"},
  };
  return filas;
}

}  // namespace uitest
