#pragma once
// Serving files from folders on disk: the static files of the applications
// (style sheets, scripts, images, the npm-installed htmx and Chart.js) and the
// uploaded files under MEDIA_ROOT.
//
// A URL path only ever reaches a regular file inside its folder: empty
// segments, "." and "..", absolute paths, backslashes, NUL and symbolic links
// that lead out of the folder all answer 404, whether they arrive plain or
// percent-encoded (the path is matched after decoding).
//
//   auto finder = std::make_shared<Finder>();
//   finder->add_directory(root / "vel_ui/static");
//   finder->add_file("vel_ui/vendor/htmx.min.js", root / "node_modules/htmx.org/dist/htmx.min.js");
//   pipeline.use(static_files("/static/", finder));
//   routes.add("media/<path:path>", serve_directory(media_root));
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/http/handler.h"
#include "vel_core/settings.h"

namespace vel::core::staticfiles {

// `relative` (a decoded URL path below a mount, without a leading "/")
// resolved inside `root`, with every symbolic link followed: the file when it
// is a regular file that stays inside the root, otherwise nothing. A root
// that does not exist holds nothing.
std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);

// The Content-Type for a file name by its extension (any case); text types
// carry "; charset=utf-8"; unknown extensions are application/octet-stream.
std::string content_type_for(const std::filesystem::path& file);

// 200 with the file's bytes and its content type, or 404 when it cannot be
// read.
http::Response file_response(const std::filesystem::path& file);

// The view of an uploaded-files mount: serves the route parameter `param`
// from inside `root`. An empty root serves nothing (every path is 404), so an
// unset MEDIA_ROOT never exposes the working directory.
http::Handler serve_directory(std::filesystem::path root, std::string param = "path");

// Where the static files of a URL path are: the first application folder that
// holds it, or a single file mapped under a fixed name (files installed
// elsewhere, such as the npm packages). Built once at start, then only read.
class Finder {
 public:
  // A folder whose content is served as it is (".../vel_ui/static").
  void add_directory(std::filesystem::path directory);
  // One file served under exactly `url_path` ("vel_ui/vendor/htmx.min.js").
  // Mapped names are looked up before the folders.
  void add_file(std::string url_path, std::filesystem::path file);

  std::optional<std::filesystem::path> find(std::string_view url_path) const;

  const std::vector<std::filesystem::path>& directories() const { return directories_; }

 private:
  std::vector<std::filesystem::path> directories_;
  std::map<std::string, std::filesystem::path, std::less<>> files_;
};

// The static-file middleware: a GET or HEAD whose path begins with `prefix`
// ("/static/") is answered from the finder, 404 when no file matches; every
// other request goes on down the pipeline.
http::Middleware static_files(std::string prefix, std::shared_ptr<const Finder> finder);

// The checkout (or installation) folder holding the applications' templates
// and static files and node_modules: VEL_SOURCE_DIR when set and non-empty;
// otherwise the nearest folder above the running executable that holds
// "vel_ui/templates" (so a program run from its build folder finds the
// checkout); otherwise the current folder.
std::filesystem::path source_root(const Env& env = process_env());
// The same search from a given executable path (for tests).
std::filesystem::path source_root(const Env& env, const std::filesystem::path& executable);

}  // namespace vel::core::staticfiles
