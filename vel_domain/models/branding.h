#pragma once
// The workshop's branding gallery and the images assigned to the places
// where the system shows them.
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/uuid.h"
#include "vel_domain/models/base.h"

namespace vel::domain {

// Where an image is used; at most one live assignment per workshop each.
struct DestinoBranding {
  static constexpr std::string_view logo_web = "logo_web";
  static constexpr std::string_view favicon = "favicon";
  static constexpr std::string_view icono_movil = "icono_movil";
  static constexpr std::string_view pdf_or = "pdf_or";
  static constexpr std::string_view pdf_presu = "pdf_presu";
  static constexpr std::string_view marca_agua = "marca_agua";
  static const orm::Choices& choices();
};

class ImagenBranding : public orm::Model<ImagenBranding, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "ImagenBranding",
            .verbose = "Imagen de branding",
            .verbose_plural = "Imágenes de branding",
            .ordering = {"-creado_en"}};
  }

  orm::Field<std::string> nombre{
      this, "nombre", orm::text(80).help("Etiqueta legible para identificar el activo (p. ej. 'Logo rótulo azul').")};
  orm::Field<std::string> imagen{this, "imagen", orm::image("branding/%Y/")};

  std::string str() const override { return nombre; }
};

class AsignacionBranding : public orm::Model<AsignacionBranding, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "AsignacionBranding",
            .verbose = "Asignación de branding",
            .verbose_plural = "Asignaciones de branding",
            .ordering = {"destino"},
            .constraints = {{.name = "uniq_asignacion_branding_destino_por_taller", .fields = {"taller", "destino"}}}};
  }

  orm::Field<std::string> destino{
      this, "destino",
      orm::text(20).choices(DestinoBranding::choices()).help("Punto de uso en la app (p. ej. 'logo_web', 'pdf_or').")};
  orm::Ref<ImagenBranding> imagen{
      this, "imagen",
      orm::ref(orm::OnDelete::protect)
          .related_name("asignaciones")
          .help("Imagen de la galería asignada a este destino. No se puede borrar una imagen asignada.")};

  // "{label of destino} → {image}".
  std::string str() const override;
};

// The stored image file of the workshop's live assignment of `destino` whose
// image is live too; none without one. Reads every row (no current workshop
// needed) and never falls back to the workshop's logo.
std::optional<std::string> imagen_branding(const core::Uuid& taller, std::string_view destino);

}  // namespace vel::domain
