// Static files and uploaded files: what is served, with which type, and that
// no URL reaches a file outside its folder.
#include <gtest/gtest.h>

#include "vel_core/http/test_client.h"
#include "vel_core/staticfiles/files.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/wsgi.h"
#include "web_test_support.h"

namespace vel::server::config {
namespace {

namespace fs = std::filesystem;
namespace http = vel::core::http;
namespace sf = vel::core::staticfiles;
using web_test::TempDir;
using web_test::write_file;

// Lays out one served folder: two files, a link that stays inside, and links
// and a secret file outside it (next to the folder).
void lay_out(const fs::path& served) {
  // Writing the files first also creates the served folder, which the links below need.
  write_file(served / "ok.txt", "dentro");
  write_file(served / "sub/ok.txt", "sub");
  // One level above the served folder, so that ../secreto.txt names a real file. A refusal then
  // comes from the path check and not from a missing file.
  write_file(served.parent_path() / "secreto.txt", "SECRETO");
  // A relative target is resolved from the folder of the link itself, so this one leads to
  // served/ok.txt.
  fs::create_symlink("ok.txt", served / "dentro");
  fs::create_symlink(served.parent_path() / "secreto.txt", served / "fuera");
  // Points at the parent folder, which makes dir_fuera/secreto.txt an existing file whose path
  // contains no dot segments.
  fs::create_symlink(served.parent_path(), served / "dir_fuera");
}

// Gives each test a fresh pair of served trees with the same contents, one for static files and
// one for uploads, so that one table of cases can be run against both mounts.
class WebFiles : public testing::Test {
 protected:
  void SetUp() override {
    // A source root of its own: vel_ui/static/ holds the served tree.
    source_ = tmp_.path() / "src";
    static_dir_ = source_ / "vel_ui/static";
    fs::create_directories(source_ / "vel_ui/templates");
    lay_out(static_dir_);
    // The uploads folder sits inside the data folder given to the settings below, where the
    // desktop deployment serves /media/ from.
    media_dir_ = tmp_.path() / "datos/media";
    lay_out(media_dir_);
    settings_ = web_test::local_settings(tmp_.path() / "datos");
    configurar_bases_de_datos(settings_);
  }

  TempDir tmp_;
  fs::path source_, static_dir_, media_dir_;
  core::Settings settings_;
};

// Every refusal is a plain 404. For example, sub/..%2f..%2fsecreto.txt decodes to
// sub/../../secreto.txt, which is the planted file. The path ./ok.txt names a file inside the
// folder and is refused as well, so dot segments are rejected and not resolved.
TEST_F(WebFiles, NoPathLeavesItsFolder) {
  struct Case {
    std::string rest;  // after the mount prefix, as sent
    int status;
    const char* body;
  } cases[] = {
      {"ok.txt", 200, "dentro"},
      {"sub/ok.txt", 200, "sub"},
      {"dentro", 200, "dentro"},  // a link to a file of the same folder
      {"../secreto.txt", 404, ""},
      {"%2e%2e/secreto.txt", 404, ""},
      {"sub/%2E%2E/%2E%2E/secreto.txt", 404, ""},
      {"sub/..%2f..%2fsecreto.txt", 404, ""},
      {"./ok.txt", 404, ""},
      {"fuera", 404, ""},                  // link to a file outside
      {"dir_fuera/secreto.txt", 404, ""},  // link to a folder outside
      {"ok.txt%00.png", 404, ""},
      {"sub%5Cok.txt", 404, ""},
      {"sub", 404, ""},  // a folder
      {"sub/", 404, ""},
      {"", 404, ""},
      {"no-existe.txt", 404, ""},
  };
  http::TestClient client(crear_aplicacion(settings_, source_).handler, web_test::local_client());
  const std::pair<std::string, fs::path> mounts[] = {{"/static/", static_dir_}, {"/media/", media_dir_}};
  for (const auto& [prefix, served] : mounts) {
    for (const auto& c : cases) {
      const http::Response r = client.get(prefix + c.rest);
      EXPECT_EQ(r.status, c.status) << prefix << c.rest;
      // The body column counts for served files only; the empty text in the 404 rows says nothing
      // about the error page.
      if (c.status == 200) {
        EXPECT_EQ(r.body, c.body) << prefix << c.rest;
      }
      // Checked for each answer whatever its status, so the secret may not leak through an error
      // page either.
      EXPECT_EQ(r.body.find("SECRETO"), std::string::npos) << prefix << c.rest;
    }
    // Absolute paths, plain and encoded.
    const std::string absolute = (served.parent_path() / "secreto.txt").string();
    // Joining a folder with an absolute path in std::filesystem discards the folder, so an
    // unchecked join would open the secret file itself. The second form drops the leading slash
    // and sends it as %2F.
    for (const std::string& rest : {absolute, "%2F" + absolute.substr(1)}) {
      const http::Response r = client.get(prefix + rest);
      EXPECT_EQ(r.status, 404) << prefix << rest;
    }
  }
}

TEST_F(WebFiles, StaticAnswersGetAndHeadOnly) {
  http::TestClient client(crear_aplicacion(settings_, source_).handler, web_test::local_client());
  EXPECT_EQ(client.get("/static/ok.txt").content_type(), "text/plain; charset=utf-8");
  EXPECT_EQ(client.head("/static/ok.txt").status, 200);
  // Other methods go down the pipeline like any request (no route there).
  EXPECT_EQ(client.request("OPTIONS", "/static/ok.txt").status, 404);
}

TEST(WebStatic, EmptyMediaRootServesNothing) {
  TempDir tmp;
  write_file(tmp.path() / "ok.txt", "x");
  const auto cwd = fs::current_path();
  // Joined to an empty root, ok.txt would be a relative path. The test moves into the folder that
  // holds such a file, so serving from the working directory would give 200.
  fs::current_path(tmp.path());
  http::Routes routes;
  routes.add("media/<path:path>", sf::serve_directory(""));
  http::TestClient client(http::Router{routes});
  const int status = client.get("/media/ok.txt").status;
  // Restored before the temporary folder is deleted, because the working directory belongs to the
  // process and later tests depend on it.
  fs::current_path(cwd);
  EXPECT_EQ(status, 404);
}

TEST(WebStatic, NpmPackagesAndAppFilesFromTheCheckout) {
  TempDir tmp;
  const auto settings = web_test::local_settings(tmp.path());
  configurar_bases_de_datos(settings);
  // Uses the real source root, so the served files are those of the checkout and its installed
  // packages.
  http::TestClient client(crear_aplicacion(settings, sf::source_root()).handler, web_test::local_client());
  struct Case {
    const char* target;
    const char* type;
    const char* contains;
  } cases[] = {
      {"/static/vel_ui/vendor/htmx.min.js", "text/javascript; charset=utf-8", "htmx"},
      {"/static/vel_ui/vendor/chart.umd.js", "text/javascript; charset=utf-8", "Chart"},
      {"/static/vel_ui/css/velmora.css", "text/css; charset=utf-8", "{"},
      {"/static/vel_ui/img/favicon.svg", "image/svg+xml", "<svg"},
      {"/static/vel_ui/img/logo.svg", "image/svg+xml", "<svg"},
  };
  for (const auto& c : cases) {
    const http::Response r = client.get(c.target);
    ASSERT_EQ(r.status, 200) << c.target << " (are the npm packages installed?)";
    EXPECT_EQ(r.content_type(), c.type) << c.target;
    // A short text typical of each file, which an empty or wrong file would lack.
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.target;
  }
  // Only the mapped names reach node_modules.
  EXPECT_EQ(client.get("/static/vel_ui/vendor/htmx.js").status, 404);
  // The real location inside node_modules is no way in, even for a package file that is served
  // under its mapped name.
  EXPECT_EQ(client.get("/static/node_modules/htmx.org/dist/htmx.min.js").status, 404);
}

TEST(WebStatic, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.CSS", "text/css; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"foto.JPG", "image/jpeg"},
      {"foto.webp", "image/webp"},
      {"x.pdf", "application/pdf"},
      {"sin-extension", "application/octet-stream"},
      {"x.exe", "application/octet-stream"},
  };
  // Upper-case extensions count like lower-case ones, and a missing or unknown extension falls
  // back to application/octet-stream.
  for (const auto& [name, type] : cases) EXPECT_EQ(sf::content_type_for(name), type) << name;
}

TEST(WebStatic, SourceRootFromTheEnvironmentOrAboveTheExecutable) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "checkout/vel_ui/templates");
  fs::create_directories(tmp.path() / "checkout/build/release/vel_desktop");
  // Only the folders exist; the executable is just a path. Going up from it, the checkout is the
  // first folder that holds vel_ui/templates.
  const fs::path exe = tmp.path() / "checkout/build/release/vel_desktop/velmora-desktop";
  EXPECT_EQ(sf::source_root({}, exe), tmp.path() / "checkout");
  // The variable wins over the search and is taken as given: the test creates no such folder.
  EXPECT_EQ(sf::source_root({{"VEL_SOURCE_DIR", "/opt/velmora"}}, exe), fs::path("/opt/velmora"));
  // An empty variable counts as unset, so the search from the executable applies again.
  EXPECT_EQ(sf::source_root({{"VEL_SOURCE_DIR", ""}}, exe), tmp.path() / "checkout");
  // With no marked folder above the executable, the current directory is the last resort.
  EXPECT_EQ(sf::source_root({}, tmp.path() / "otro/bin/x"), fs::current_path());
}

}  // namespace
}  // namespace vel::server::config
