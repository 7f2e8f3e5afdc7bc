/*
 * Declares the workshop record together with the sets of codes its settings may take. Each set is
 * a struct of string constants plus a choices() list; the matching column stores the code as plain
 * text, takes the list as its restriction and one of the constants as its default. A new workshop
 * therefore starts with a usable configuration, and only its identity data have to be supplied.
 */
#pragma once
// The workshop: the tenant root, a BaseModel without `taller`.
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"

namespace vel::domain {

// Fiscal invoicing mode.
struct ModalidadFacturacion {
  // These codes are what the rows hold, so changing one leaves existing rows with a value outside
  // the list; the labels in choices() can change freely.
  static constexpr std::string_view VERIFACTU = "VERIFACTU";
  static constexpr std::string_view NO_VERIFACTU = "NO_VERIFACTU";
  static const orm::Choices& choices();
};

// Tax-agency environment.
struct EntornoAEAT {
  static constexpr std::string_view sandbox = "sandbox";
  static constexpr std::string_view produccion = "produccion";
  static const orm::Choices& choices();
};

// Which node may issue invoices; each numbers with its own series.
struct OrigenFacturacion {
  static constexpr std::string_view pc = "pc";
  static constexpr std::string_view web = "web";
  static constexpr std::string_view ambos = "ambos";
  static const orm::Choices& choices();
};

struct TemaVisual {
  static constexpr std::string_view velmora = "velmora";
  static constexpr std::string_view sobrio = "sobrio";
  static const orm::Choices& choices();
};

// Presentation of the key figures (staff dashboard and customer portal).
struct EstiloKpis {
  // One set serves two columns, kpis_dashboard and kpis_portal, so a code added here becomes
  // selectable in both.
  static constexpr std::string_view clasico = "clasico";
  static constexpr std::string_view a = "a";
  static constexpr std::string_view b = "b";
  static const orm::Choices& choices();
};

// Drawing style of the body-inspection sketch.
struct EstiloInspeccion {
  static constexpr std::string_view esquema = "esquema";
  static constexpr std::string_view color = "color";
  static constexpr std::string_view volumen = "volumen";
  static const orm::Choices& choices();
};

class Taller : public orm::Model<Taller, BaseModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain", .name = "Taller", .verbose = "Taller", .verbose_plural = "Talleres"};
  }

  orm::Field<std::string> nombre_comercial{this, "nombre_comercial", orm::text(120)};
  orm::Field<std::string> razon_social{this, "razon_social", orm::text(160)};
  // Not marked blank, so full validation wants a value; bootstrap_taller saves an empty one by
  // turning full validation off. No constraint makes it unique, and a lookup by NIF has to choose
  // among several matches.
  orm::Field<std::string> nif{this, "nif", orm::text(12)};
  orm::Field<std::string> direccion_fiscal{this, "direccion_fiscal", orm::text(200).blank()};
  orm::Field<std::string> cp{this, "cp", orm::text(10).blank()};
  orm::Field<std::string> municipio{this, "municipio", orm::text(80).blank()};
  orm::Field<std::string> provincia{this, "provincia", orm::text(80).blank()};
  orm::Field<std::string> telefono{this, "telefono", orm::text(20).blank()};
  orm::Field<std::string> telefono_fijo{this, "telefono_fijo", orm::text(20).blank()};
  orm::Field<std::string> email{this, "email", orm::email().blank()};
  // Null means no logo, so readers have to test the optional before using the path.
  orm::Field<std::optional<std::string>> logo{this, "logo", orm::image("taller/logo/").null().blank()};
  // The four times form two spans, by default 9:00 to 14:00 and 16:00 to 20:00, which is 5 + 4 = 9
  // hours with a two-hour break. Each can be null on its own, so code reading a span must handle a
  // missing start or end. Nothing in the record checks that a start comes before its end.
  orm::Field<std::optional<core::TimeOfDay>> horario_m_inicio{
      this, "horario_m_inicio", orm::time().null().blank().verbose("Mañana — inicio"), core::TimeOfDay::from_hms(9, 0)};
  orm::Field<std::optional<core::TimeOfDay>> horario_m_fin{
      this, "horario_m_fin", orm::time().null().blank().verbose("Mañana — fin"), core::TimeOfDay::from_hms(14, 0)};
  orm::Field<std::optional<core::TimeOfDay>> horario_t_inicio{
      this, "horario_t_inicio", orm::time().null().blank().verbose("Tarde — inicio"), core::TimeOfDay::from_hms(16, 0)};
  orm::Field<std::optional<core::TimeOfDay>> horario_t_fin{
      this, "horario_t_fin", orm::time().null().blank().verbose("Tarde — fin"), core::TimeOfDay::from_hms(20, 0)};
  // The longest code, "NO_VERIFACTU", takes 12 of the 14 characters.
  orm::Field<std::string> modalidad_facturacion{this, "modalidad_facturacion",
                                                orm::text(14).choices(ModalidadFacturacion::choices()),
                                                std::string(ModalidadFacturacion::VERIFACTU)};
  // A new workshop starts in the sandbox; moving to "produccion" takes an explicit change of this
  // column.
  orm::Field<std::string> entorno_aeat{this, "entorno_aeat", orm::text(12).choices(EntornoAEAT::choices()),
                                       std::string(EntornoAEAT::sandbox)};
  orm::Field<std::string> certificado_ref{this, "certificado_ref", orm::text(200).blank()};
  orm::Field<std::optional<core::Date>> certificado_caducidad{this, "certificado_caducidad",
                                                              orm::date().null().blank()};
  orm::Field<std::string> matriculaapi_usuario{this, "matriculaapi_usuario", orm::text(120).blank()};
  // "ambos" fills all 5 characters, so a longer code would need a wider column as well as a new
  // constant.
  orm::Field<std::string> facturacion_origen{this, "facturacion_origen",
                                             orm::text(5).choices(OrigenFacturacion::choices()),
                                             std::string(OrigenFacturacion::ambos)};
  // This and serie_web hold series codes as text, not references to Serie rows, and have the same
  // limit of 10 characters as Serie::codigo. The defaults differ, "F" and "W", so that under
  // "ambos" the two nodes do not draw numbers from one counter.
  orm::Field<std::string> serie_pc{this, "serie_pc", orm::text(10).verbose("Serie del PC"), "F"};
  orm::Field<std::string> serie_web{this, "serie_web", orm::text(10).verbose("Serie de la web"), "W"};
  orm::Field<bool> permitir_simplificadas{
      this, "permitir_simplificadas",
      orm::boolean()
          .verbose("Permitir facturas simplificadas")
          .help("Permitir facturas simplificadas (F2, sin NIF). La app gratuita de la sede AEAT no las admite."),
      true};
  orm::Field<std::string> tema_visual{this, "tema_visual",
                                      orm::text(12).choices(TemaVisual::choices()).verbose("Tema de color"),
                                      std::string(TemaVisual::velmora)};
  // Starts as "a", although "clasico" comes first in the list: the default is set here and does
  // not follow the list order. The portal column below has the same default but is stored
  // separately, so the two views can differ.
  orm::Field<std::string> kpis_dashboard{
      this, "kpis_dashboard", orm::text(8).choices(EstiloKpis::choices()).verbose("Estilo de KPIs del panel"),
      std::string(EstiloKpis::a)};
  orm::Field<std::string> kpis_portal{this, "kpis_portal",
                                      orm::text(8).choices(EstiloKpis::choices()).verbose("Estilo de KPIs del portal"),
                                      std::string(EstiloKpis::a)};
  orm::Field<std::string> estilo_inspeccion{
      this, "estilo_inspeccion",
      orm::text(8).choices(EstiloInspeccion::choices()).verbose("Estilo de croquis de inspección"),
      std::string(EstiloInspeccion::esquema)};

  std::string str() const override { return nombre_comercial; }
};

}  // namespace vel::domain
