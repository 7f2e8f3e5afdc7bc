/*
 * Maps URL paths to regular files on disk and turns those into responses. Folder lookups go
 * through safe_join, which first checks the text of the path and then the real location after
 * links are followed. The middleware asks a Finder and the uploads view uses a route parameter;
 * both pass a found file to file_response, which loads it whole into memory. source_root is
 * separate and locates the folder that holds templates and static files.
 */
#include "vel_core/staticfiles/files.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "vel_core/http/headers.h"

namespace vel::core::staticfiles {

namespace fs = std::filesystem;

namespace {

// Plain segments only: the decoded URL path must not name the root itself, a
// folder, a parent, or anything the operating system would read as absolute
// or as another separator.
bool plain_relative(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  if (relative.find('\0') != std::string_view::npos || relative.find('\\') != std::string_view::npos) return false;
  // The "<=" gives a trailing slash one last, empty segment: for "css/" the second round starts at
  // 4, equal to the size, and the path is refused. "a//b" fails the same way.
  for (std::size_t start = 0; start <= relative.size();) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto segment = relative.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Compares whole path components, so "/srv/media2/x" is not inside "/srv/media" although the text
// begins alike. Both paths must already be canonical, or ".." and links would make the answer
// meaningless.
bool inside(const fs::path& base, const fs::path& target) {
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  (void)t;
  return b == base.end();
}

std::string lower_extension(const fs::path& file) {
  std::string ext = file.extension().string();
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // plain char can give for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::optional<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  if (root.empty() || !plain_relative(relative)) return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical fails for a path that does not exist, so a missing file ends here as an error. It
  // also resolves links, so the containment test sees where the file really is.
  const fs::path target = fs::canonical(base / fs::path(std::string(relative)), ec);
  if (ec || !inside(base, target)) return std::nullopt;
  if (!fs::is_regular_file(target, ec) || ec) return std::nullopt;
  return target;
}

std::string content_type_for(const fs::path& file) {
  // Keys are lower case with the dot, to match what lower_extension returns.
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "application/xml"},
  };
  const auto it = types.find(lower_extension(file));
  return it == types.end() ? "application/octet-stream" : it->second;
}

http::Response file_response(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return http::Response::not_found();
  // Stream buffer iterators copy every byte, whitespace included, which formatted reading would
  // skip.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return http::Response::not_found();
  return http::Response(200, std::move(bytes), content_type_for(file));
}

http::Handler serve_directory(fs::path root, std::string param) {
  // Both values are captured by copy or move because the handler outlives this call.
  return [root = std::move(root), param = std::move(param)](http::Request& request) {
    if (root.empty() || !request.route.params.has(param)) return http::Response::not_found();
    const auto file = safe_join(root, request.route.params.get(param));
    return file ? file_response(*file) : http::Response::not_found();
  };
}

void Finder::add_directory(fs::path directory) { directories_.push_back(std::move(directory)); }

void Finder::add_file(std::string url_path, fs::path file) {
  // Mapping the same URL path again replaces the earlier file.
  files_.insert_or_assign(std::move(url_path), std::move(file));
}

std::optional<fs::path> Finder::find(std::string_view url_path) const {
  // The URL only selects a key here, so a mapped file may lie outside the folders and skips
  // safe_join. If it is missing the search ends, without trying the folders.
  if (const auto it = files_.find(url_path); it != files_.end()) {
    std::error_code ec;
    if (fs::is_regular_file(it->second, ec) && !ec) return it->second;
    return std::nullopt;
  }
  // The order of add_directory calls is the priority when two folders hold the same path.
  for (const auto& directory : directories_) {
    if (auto file = safe_join(directory, url_path)) return file;
  }
  return std::nullopt;
}

http::Middleware static_files(std::string prefix, std::shared_ptr<const Finder> finder) {
  return [prefix = std::move(prefix), finder = std::move(finder)](http::Request& request, const http::Handler& next) {
    if ((request.method != "GET" && request.method != "HEAD") || !request.path.starts_with(prefix)) {
      return next(request);
    }
    // "/static/css/a.css" leaves "css/a.css". The prefix needs its final slash; without it the
    // rest would begin with "/" and safe_join would refuse it.
    const auto file = finder->find(std::string_view(request.path).substr(prefix.size()));
    return file ? file_response(*file) : http::Response::not_found();
  };
}

fs::path source_root(const Env& env, const fs::path& executable) {
  if (auto dir = env_get(env, "VEL_SOURCE_DIR"); dir && !dir->empty()) return fs::path(*dir);
  std::error_code ec;
  for (fs::path dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / "vel_ui" / "templates", ec)) return dir;
    // The parent of "/" is "/" itself, so without this stop the loop would never end. A relative
    // path ends by becoming empty.
    if (dir == dir.root_path()) break;
  }
  return fs::current_path(ec);
}

fs::path source_root(const Env& env) {
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  // An unreadable link gives an empty path, which skips the upward walk and leaves the current
  // folder as the answer.
  return source_root(env, ec ? fs::path() : executable);
}

}  // namespace vel::core::staticfiles
