#pragma once
// The portal's route table under /portal/ and the staff table at the root,
// through the standard pipeline, for the portal's tests; and a customer
// who has accepted the policy in force.
#include "ui_test_support.h"
#include "vel_ui/rgpd.h"
#include "vel_ui/views/portal.h"

namespace uitest {

inline http::Routes raiz_portal(const std::shared_ptr<core::templates::Engine>& engine) {
  http::Routes root;
  root.include("portal/", ui::portal_urls(engine), "portal");
  root.include("", ui::urls(engine), "vel_ui");
  return root;
}

inline core::middleware::PipelineOptions opciones_portal() {
  core::middleware::PipelineOptions options;
  options.tenant = domain::tenant_middleware();
  return options;
}

// Marks the customer as having accepted the policy version in force.
inline void aceptar_politica(const domain::Taller& t, domain::Cliente& c) {
  domain::UsarTaller scope(t.id.get());
  c.consentimiento_rgpd = true;
  c.politica_version = std::string(ui::POLITICA_VERSION);
  c.save();
}

}  // namespace uitest
