// The root URL configurations: what each deployment mounts, in which order,
// and what the media mount serves.
#include <gtest/gtest.h>

#include "vel_core/http/test_client.h"
#include "vel_core/settings.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/urls.h"
#include "vel_server/config/wsgi.h"
#include "web_test_support.h"

namespace vel::server::config {
namespace {

namespace http = vel::core::http;
using web_test::TempDir;

// Each application table holds one catch-all route answering its own label,
// so both the mount order (the leading literal of every entry) and the
// namespaces can be read back.
TablasDeRutas marker_tables() {
  auto marker = [](const char* label) {
    http::Routes t(label == std::string("staff") || label == std::string("portal") ? "vel_ui" : label);
    t.add(
        "<path:resto>", [label](http::Request&) { return http::Response::text(label); }, "marca");
    return t;
  };
  TablasDeRutas t;
  t.admin = marker("admin");
  t.sync = marker("sync");
  t.portal = marker("portal");
  t.staff = marker("staff");
  return t;
}

std::vector<std::string> mounts(const http::Routes& root) {
  std::vector<std::string> out;
  for (const auto& e : root.entries()) {
    const auto& first = e.segments.front();
    out.push_back(first.kind == http::Routes::Segment::Kind::literal ? first.text : "");
  }
  return out;
}

TEST(WebUrls, EachDeploymentMountsItsTablesInOrder) {
  TempDir tmp;
  const core::Settings local = web_test::local_settings(tmp.path());
  const core::Settings cloud = web_test::cloud_settings(tmp.path() / "media");
  const core::Settings cloud_s3 = web_test::cloud_settings(tmp.path() / "media", {{"VEL_S3_ENDPOINT", "http://s3"}});
  const core::Settings central = web_test::cloud_settings(tmp.path() / "media", {{"VEL_SOLO_CENTRAL", "0"}});
  const core::Settings ci = cargar_settings(kModuloCi, {});
  struct Case {
    const char* name;
    const core::Settings& settings;
    std::vector<std::string> expected;
  } cases[] = {
      {"desktop", local, {"admin/", "media/", "portal/", ""}},
      {"cloud on the volume: media between sync and portal", cloud, {"admin/", "sync/", "media/", "portal/", ""}},
      {"cloud with object storage: no media", cloud_s3, {"admin/", "sync/", "portal/", ""}},
      {"central only (any non-empty text)", central, {"healthz/", "admin/"}},
      {"test deployment: as the cloud", ci, {"admin/", "sync/", "media/", "portal/", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mounts(urls_raiz(c.settings, marker_tables())), c.expected) << c.name;
  }
}

TEST(WebUrls, NamespacesOfThePortalAndStaffTables) {
  TempDir tmp;
  const http::Router router(urls_raiz(web_test::local_settings(tmp.path()), marker_tables()));
  EXPECT_EQ(router.reverse("portal:marca", {{"resto", "x/"}}), "/portal/x/");
  EXPECT_EQ(router.reverse("vel_ui:marca", {{"resto", "x/"}}), "/x/");
  const auto portal = router.resolve("portal/citas/");
  ASSERT_TRUE(portal);
  EXPECT_EQ(portal->info.ns, "portal");
}

TEST(WebUrls, UnknownRootConfigurationIsRefused) {
  core::Settings s(nlohmann::json{{"ROOT_URLCONF", "vel_server.config.urls_otra"}});
  EXPECT_THROW(urls_raiz(s, {}), core::ImproperlyConfigured);
}

// The real application: media answers where it is mounted, and the
// central-only deployment serves nothing but the probe (and the
// administration site when it exists).
TEST(WebUrls, MediaAndCentralOnlyThroughTheApplication) {
  TempDir tmp;
  web_test::write_file(tmp.path() / "media/fotos/or-1.jpg", "JPEGDATA");
  web_test::write_file(tmp.path() / "datos/media/fotos/or-1.jpg", "JPEGDATA");
  const core::Settings local = web_test::local_settings(tmp.path() / "datos");
  const core::Settings cloud = web_test::cloud_settings(tmp.path() / "media");
  const core::Settings cloud_s3 = web_test::cloud_settings(tmp.path() / "media", {{"VEL_S3_ENDPOINT", "http://s3"}});
  const core::Settings central = web_test::cloud_settings(tmp.path() / "media", {{"VEL_SOLO_CENTRAL", "1"}});
  const auto root = core::staticfiles::source_root();
  struct Case {
    const char* name;
    const core::Settings& settings;
    const char* target;
    int status;
  } cases[] = {
      {"desktop media", local, "/media/fotos/or-1.jpg", 200},
      {"cloud media on the volume", cloud, "/media/fotos/or-1.jpg", 200},
      {"cloud with object storage", cloud_s3, "/media/fotos/or-1.jpg", 404},
      {"central: probe", central, "/healthz/", 200},
      {"central: no media", central, "/media/fotos/or-1.jpg", 404},
      {"central: no staff home", central, "/", 404},
      {"central: no portal", central, "/portal/", 404},
      // The sync API: in the cloud only, where every request needs a device token.
      {"cloud: sync API", cloud, "/sync/quien-soy", 401},
      {"desktop: no sync API", local, "/sync/quien-soy", 404},
      {"central: no sync API", central, "/sync/quien-soy", 404},
  };
  for (const auto& c : cases) {
    configurar_bases_de_datos(c.settings);
    // Installed as at start-up: the sync views read their setting from there.
    const core::ScopedSettings instalados(c.settings);
    http::TestClient client(crear_aplicacion(c.settings, root).handler, web_test::local_client());
    const http::Response r = client.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200 && std::string(c.target).starts_with("/media/")) {
      EXPECT_EQ(r.body, "JPEGDATA") << c.name;
      EXPECT_EQ(r.content_type(), "image/jpeg") << c.name;
    }
  }
}

}  // namespace
}  // namespace vel::server::config
