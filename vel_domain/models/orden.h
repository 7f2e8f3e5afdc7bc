/*
 * Models the repair order as a parent row with child tables for tasks, photos and notes. The
 * structs of string constants give the codes stored in the order's text columns, and their
 * choices() tables bind those columns to the codes. Children point to the order by a cascading
 * reference whose related name matches an entry in the order's composition list. Customer and
 * vehicle are only referred to, and are protected from deletion while an order uses them.
 */
#pragma once
// The repair order and its tasks, photos and internal notes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_domain/models/base.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/util.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::domain {

// Repair-order state.
struct EstadoOR {
  // These strings are the stored values of estado, so renaming one leaves existing rows with a
  // code the table no longer holds. The struct sets no allowed transitions between states.
  static constexpr std::string_view abierta = "abierta";
  static constexpr std::string_view en_curso = "en_curso";
  static constexpr std::string_view pendiente_pieza = "pendiente_pieza";
  static constexpr std::string_view pieza_pedida = "pieza_pedida";
  // Shown to users as "Pendiente Cliente", so the label does not follow the code here.
  static constexpr std::string_view pendiente_contactar = "pendiente_contactar";
  static constexpr std::string_view servicio_externo = "servicio_externo";
  static constexpr std::string_view terminada = "terminada";
  static constexpr std::string_view entregada = "entregada";
  static constexpr std::string_view facturada = "facturada";
  static constexpr std::string_view anulada = "anulada";
  static const orm::Choices& choices();
};

// Kind of work.
struct TipoOrden {
  // The longest code, "mantenimiento", has 13 characters, and the tipo column is declared with 14.
  static constexpr std::string_view mantenimiento = "mantenimiento";
  static constexpr std::string_view averia = "averia";
  static constexpr std::string_view pre_itv = "pre_itv";
  static constexpr std::string_view revision = "revision";
  static constexpr std::string_view diagnostico = "diagnostico";
  static constexpr std::string_view neumaticos = "neumaticos";
  static constexpr std::string_view garantia = "garantia";
  static constexpr std::string_view otro = "otro";
  static const orm::Choices& choices();
};

// Urgency of an order, stored as text. Sorting the column itself would be alphabetical (alta,
// baja, normal, urgente) and not by urgency.
struct PrioridadOrden {
  static constexpr std::string_view baja = "baja";
  static constexpr std::string_view normal = "normal";
  static constexpr std::string_view alta = "alta";
  static constexpr std::string_view urgente = "urgente";
  static const orm::Choices& choices();
};

// The fixed check-list of items left in the vehicle at reception.
struct ItemInventario {
  // Joined by commas, the 18 codes take 172 characters plus 17 commas, 189 in all, within the 400
  // of inventario_vehiculo. A new code must not contain a comma, because lista_inventario() splits
  // on it.
  static constexpr std::string_view documentos = "documentos";
  static constexpr std::string_view llave_1 = "llave_1";
  static constexpr std::string_view llave_2 = "llave_2";
  static constexpr std::string_view llave_rueda = "llave_rueda";
  static constexpr std::string_view gato = "gato";
  static constexpr std::string_view rueda_repuesto = "rueda_repuesto";
  static constexpr std::string_view kit_antipinchazos = "kit_antipinchazos";
  static constexpr std::string_view herramientas = "herramientas";
  static constexpr std::string_view triangulos = "triangulos";
  static constexpr std::string_view chaleco = "chaleco";
  static constexpr std::string_view botiquin = "botiquin";
  static constexpr std::string_view extintor = "extintor";
  static constexpr std::string_view antena = "antena";
  static constexpr std::string_view alfombrillas = "alfombrillas";
  static constexpr std::string_view tapacubos = "tapacubos";
  static constexpr std::string_view encendedor = "encendedor";
  static constexpr std::string_view telepeaje = "telepeaje";
  static constexpr std::string_view cargador_ev = "cargador_ev";
  static const orm::Choices& choices();
};

// The order itself: who and which vehicle, its state, the reception data and the free texts.
// Amounts are not stored here but summed from the lines on request.
class OrdenReparacion : public orm::Model<OrdenReparacion, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    // The names in composition are the related names of the child tables, so renaming a
    // related_name such as "tareas" means changing it here too. The constraint makes numero unique
    // within one workshop, so two workshops may both have an order 1.
    return {.app = "vel_domain",
            .name = "OrdenReparacion",
            .verbose = "Orden de reparación",
            .verbose_plural = "Órdenes de reparación",
            .composition = {"lineas", "tareas", "fotos", "notas", "puntos_inspeccion"},
            .constraints = {{.name = "uniq_or_numero_por_taller", .fields = {"taller", "numero"}}},
            // The repair-order list: one workshop's live orders, newest opening first.
            .indexes = {{.name = "idx_or_fecha_apertura", .fields = {"taller", "fecha_apertura"}, .live_only = true}}};
  }

  // Held as a 64-bit integer in memory but declared as an unsigned 32-bit column, so a negative
  // number is not a valid value.
  orm::Field<std::int64_t> numero{this, "numero", orm::uint32()};
  // Protect blocks deleting a customer who still has orders; the vehicle below is treated the same
  // way.
  orm::Ref<Cliente> cliente{this, "cliente", orm::ref(orm::OnDelete::protect).related_name("ordenes")};
  orm::Ref<Vehiculo> vehiculo{this, "vehiculo", orm::ref(orm::OnDelete::protect).related_name("ordenes")};
  // An order counts as a breakdown repair unless the caller picks another kind.
  orm::Field<std::string> tipo{this, "tipo", orm::text(14).choices(TipoOrden::choices()),
                               std::string(TipoOrden::averia)};
  // Every new order starts as abierta. The longest code, "pendiente_contactar", has 19 characters
  // and fits the declared 22.
  orm::Field<std::string> estado{this, "estado", orm::text(22).choices(EstadoOR::choices()),
                                 std::string(EstadoOR::abierta)};
  // Null while no date is known, which is also the normal case for orders that wait for no part.
  orm::Field<std::optional<core::Date>> fecha_estimada_pieza{
      this, "fecha_estimada_pieza", orm::date().null().blank().verbose("Fecha estimada de recepción de la pieza")};
  orm::Field<std::string> prioridad{this, "prioridad", orm::text(8).choices(PrioridadOrden::choices()),
                                    std::string(PrioridadOrden::normal)};
  // Taken anew for each object built. It is the second column of the index above, after the
  // workshop, so a list of one workshop by opening time can be read from that index.
  orm::Field<core::Instant> fecha_apertura{this, "fecha_apertura", orm::instant().dynamic_default(), detail::ahora()};
  // This instant and the two after it are nullable, so an order can be saved before the vehicle
  // arrives or a delivery is planned.
  orm::Field<std::optional<core::Instant>> fecha_entrada_vehiculo{this, "fecha_entrada_vehiculo",
                                                                  orm::instant().null().blank()};
  orm::Field<std::optional<core::Instant>> fecha_prevista_entrega{this, "fecha_prevista_entrega",
                                                                  orm::instant().null().blank()};
  orm::Field<std::optional<core::Instant>> fecha_entrega_real{this, "fecha_entrega_real",
                                                              orm::instant().null().blank()};
  // Null means the reading was not taken, which is different from a reading of 0.
  orm::Field<std::optional<std::int64_t>> km_entrada{this, "km_entrada", orm::uint32().null().blank()};
  orm::Field<std::string> descripcion_averia_cliente{this, "descripcion_averia_cliente", orm::long_text().blank()};
  orm::Field<std::string> diagnostico{this, "diagnostico", orm::long_text().blank()};
  orm::Field<std::string> informe_tecnico{this, "informe_tecnico", orm::long_text().blank()};
  orm::Field<std::string> observaciones{this, "observaciones", orm::long_text().blank()};
  // Null means the level was not noted; 0 is a real value and stands for an empty tank.
  orm::Field<std::optional<std::int64_t>> nivel_combustible{
      this, "nivel_combustible",
      orm::uint16().null().blank().help("Nivel del depósito al ingreso, en porcentaje 0-100.")};
  orm::Field<std::string> estado_general_vehiculo{this, "estado_general_vehiculo", orm::long_text().blank()};
  // The ticked ItemInventario codes joined by ",".
  orm::Field<std::string> inventario_vehiculo{this, "inventario_vehiculo", orm::text(400).blank()};
  // Indexed because rows can then be looked up by origin; importado_ref beside it has no index of
  // its own. Both may be blank, as on an order that was not imported.
  orm::Field<std::string> importado_de{this, "importado_de", orm::text(20).blank().index()};
  orm::Field<std::string> importado_ref{this, "importado_ref", orm::text(40).blank()};

  // The valid ItemInventario codes of inventario_vehiculo, trimmed, in stored order.
  std::vector<std::string> lista_inventario() const;

  // Sums of base_linea and cuota_iva_linea over the order's live lines, read
  // anew (through todos, so without a current workshop too); not rounded
  // again. total = base + VAT.
  core::Decimal base_imponible() const;
  core::Decimal total_iva() const;
  core::Decimal total() const;

  // The number is written without padding, so order 42 reads "OR-42".
  std::string str() const override { return "OR-" + std::to_string(numero.get()); }
};

// A check-list task of a repair order.
class TareaOrden : public orm::Model<TareaOrden, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    // Sorting uses orden alone, so tasks left at the default 0 tie and their relative order is not
    // fixed.
    return {.app = "vel_domain",
            .name = "TareaOrden",
            .verbose = "Tarea de orden",
            .verbose_plural = "Tareas de orden",
            .ordering = {"orden"}};
  }

  // Deleting the order deletes its tasks; the photos and notes below follow the same rule.
  orm::Ref<OrdenReparacion> orden_reparacion{this, "orden_reparacion",
                                             orm::ref(orm::OnDelete::cascade).related_name("tareas")};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(200)};
  orm::Field<bool> hecha{this, "hecha", orm::boolean(), false};
  // Position in the list.
  orm::Field<std::int64_t> orden{this, "orden", orm::uint32(), 0};

  // "[✓] descripcion" when done, "[○] descripcion" otherwise.
  std::string str() const override;
};

// A picture attached to a repair order, with an optional caption and a position.
class FotoOrden : public orm::Model<FotoOrden, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    // The creation time breaks ties, so photos that all keep position 0 appear in the order they
    // were added.
    return {.app = "vel_domain",
            .name = "FotoOrden",
            .verbose = "Foto de orden",
            .verbose_plural = "Fotos de orden",
            .ordering = {"orden", "creado_en"}};
  }

  orm::Ref<OrdenReparacion> orden_reparacion{this, "orden_reparacion",
                                             orm::ref(orm::OnDelete::cascade).related_name("fotos")};
  // The path carries year and month placeholders, which spread the images over monthly folders.
  orm::Field<std::string> imagen{this, "imagen", orm::image("ordenes/fotos/%Y/%m/")};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(200).blank()};
  orm::Field<std::int64_t> orden{this, "orden", orm::uint32(), 0};

  // "Foto de orden (descripcion)", with "sin descripcion" when there is none.
  std::string str() const override;
};

// An internal note, never printed on customer documents.
class NotaOrden : public orm::Model<NotaOrden, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    // The minus sign puts the newest note first.
    return {.app = "vel_domain",
            .name = "NotaOrden",
            .verbose = "Nota de orden",
            .verbose_plural = "Notas de orden",
            .ordering = {"-creado_en"}};
  }

  orm::Ref<OrdenReparacion> orden_reparacion{this, "orden_reparacion",
                                             orm::ref(orm::OnDelete::cascade).related_name("notas")};
  // Not marked blank, unlike the order's own long texts, since a note without text says nothing.
  orm::Field<std::string> texto{this, "texto", orm::long_text()};

  // The first 60 characters of the text.
  std::string str() const override;
};

}  // namespace vel::domain
