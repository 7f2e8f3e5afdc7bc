/*
 * Holds the code-to-label tables of the repair order and the text forms of its tasks, photos and
 * notes. Each table is built once and shared by the field definitions, which limit a column to its
 * codes. The inventory table has a second use: lista_inventario() reads the stored comma-separated
 * text back into codes and checks each one against it.
 */
#include "vel_domain/models/orden.h"

#include <algorithm>

#include "vel_core/text.h"

namespace vel::domain {

namespace text = core::text;

// The list is a function-local static, built on the first call and kept until the program ends, so
// the returned reference stays valid and the initialization order of other files does not matter.
const orm::Choices& EstadoOR::choices() {
  static const orm::Choices list{{std::string(abierta), "Abierta"},
                                 {std::string(en_curso), "En curso"},
                                 {std::string(pendiente_pieza), "Pendiente de pieza"},
                                 {std::string(pieza_pedida), "Pieza pedida"},
                                 {std::string(pendiente_contactar), "Pendiente Cliente"},
                                 {std::string(servicio_externo), "Servicio externo"},
                                 {std::string(terminada), "Terminada"},
                                 {std::string(entregada), "Entregada"},
                                 {std::string(facturada), "Facturada"},
                                 {std::string(anulada), "Anulada"}};
  return list;
}

const orm::Choices& TipoOrden::choices() {
  static const orm::Choices list{{std::string(mantenimiento), "Mantenimiento"},
                                 {std::string(averia), "Avería / Reparación"},
                                 {std::string(pre_itv), "Pre-ITV"},
                                 {std::string(revision), "Revisión"},
                                 {std::string(diagnostico), "Diagnóstico"},
                                 {std::string(neumaticos), "Neumáticos"},
                                 {std::string(garantia), "Garantía"},
                                 {std::string(otro), "Otro"}};
  return list;
}

const orm::Choices& PrioridadOrden::choices() {
  static const orm::Choices list{{std::string(baja), "Baja"},
                                 {std::string(normal), "Normal"},
                                 {std::string(alta), "Alta"},
                                 {std::string(urgente), "Urgente"}};
  return list;
}

const orm::Choices& ItemInventario::choices() {
  static const orm::Choices list{{std::string(documentos), "Documentación"},
                                 {std::string(llave_1), "Llave 1"},
                                 {std::string(llave_2), "Llave 2"},
                                 {std::string(llave_rueda), "Llave de rueda"},
                                 {std::string(gato), "Gato"},
                                 {std::string(rueda_repuesto), "Rueda de repuesto"},
                                 {std::string(kit_antipinchazos), "Kit antipinchazos"},
                                 {std::string(herramientas), "Herramientas"},
                                 {std::string(triangulos), "Triángulos"},
                                 {std::string(chaleco), "Chaleco reflectante"},
                                 {std::string(botiquin), "Botiquín"},
                                 {std::string(extintor), "Extintor"},
                                 {std::string(antena), "Antena"},
                                 {std::string(alfombrillas), "Alfombrillas"},
                                 {std::string(tapacubos), "Tapacubos"},
                                 {std::string(encendedor), "Encendedor"},
                                 {std::string(telepeaje), "Telepeaje (Via-T)"},
                                 {std::string(cargador_ev), "Cargador EV"}};
  return list;
}

// Splits on commas and keeps what the table knows. For "gato, xyz,,antena" (17 characters) the
// pieces are "gato", "xyz", "" and "antena"; the unknown and the empty one are dropped, giving
// gato and antena. A code stored twice is returned twice.
std::vector<std::string> OrdenReparacion::lista_inventario() const {
  std::vector<std::string> out;
  const std::string& s = inventario_vehiculo;
  std::size_t start = 0;
  // The bound includes s.size(), so start is always a valid position for substr, which throws
  // beyond the end. An empty text makes one pass with an empty piece and returns an empty list.
  while (start <= s.size()) {
    // After the last comma find() returns npos, and min() turns that into the end of the text.
    const std::size_t end = std::min(s.find(',', start), s.size());
    std::string code = text::strip(std::string_view(s).substr(start, end - start));
    if (!code.empty() && ItemInventario::choices().contains(code)) out.push_back(std::move(code));
    // Steps over the comma. After the last piece end equals s.size(), so start becomes one more
    // than the size and the loop stops.
    start = end + 1;
  }
  return out;
}

std::string TareaOrden::str() const { return std::string(hecha ? "[✓] " : "[○] ") + descripcion.get(); }

// The description is optional, so a fixed phrase stands in when it is empty.
std::string FotoOrden::str() const {
  return "Foto de orden (" + (descripcion.get().empty() ? std::string("sin descripcion") : descripcion.get()) + ")";
}

std::string NotaOrden::str() const { return text::cut(texto.get(), 60); }

}  // namespace vel::domain
