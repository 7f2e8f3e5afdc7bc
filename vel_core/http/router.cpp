/*
 * Turns URL patterns into segment lists, matches request paths against them, and builds paths back
 * from route names. A pattern is parsed once, when a table adds or mounts it. The Router
 * constructor then flattens the tables into one shared, constant list that resolving and reversing
 * both walk. Resolving takes the first entry that fits, while reversing searches from the end.
 * Dispatch ties these together: it resolves, records the route and the router on the request, runs
 * the view, and falls back to the slash redirect and then a 404.
 */
#include "vel_core/http/router.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "vel_core/text.h"

namespace vel::core::http {

namespace {

using Segment = Routes::Segment;
using Kind = Segment::Kind;

// Dispatch stores the router under this key and dispatching_router() reads it back, so both must
// use the same one.
constexpr std::string_view kRouterAttribute = "router";

// ASCII only, with no leading digit. This also refuses an empty name, as in "<int:>", and a second
// colon: "<int:a:b>" yields the name "a:b".
bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Characters a converter may consume (uuid is checked as a whole).
bool allowed(Kind kind, char c) {
  switch (kind) {
    case Kind::slug:
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    case Kind::integer:
      return c >= '0' && c <= '9';
    case Kind::str:
      return c != '/';
    case Kind::path:
      return true;
    case Kind::uuid:
      // Upper-case hex ends the run in match_from(), so a path holding an upper-case UUID falls
      // short of 36 characters and does not match.
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    case Kind::literal:
      return false;
  }
  return false;
}

// A whole value as its converter accepts it.
bool accepts(Kind kind, std::string_view value) {
  if (value.empty()) return false;
  if (kind == Kind::uuid) return value.size() == 36 && Uuid::parse(value).has_value();
  if (!std::all_of(value.begin(), value.end(), [kind](char c) { return allowed(kind, c); })) return false;
  // Digits alone are not enough, since the value must fit a signed 64-bit integer:
  // 9223372036854775807 passes, and one more makes from_chars report out of range.
  if (kind == Kind::integer) {
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    return ec == std::errc{} && ptr == value.data() + value.size();
  }
  return true;
}

// Keeps two rules for segment lists: no empty literals and no two literals in a row. Mounting
// "clientes/" under "portal/" therefore gives the single literal "portal/clientes/".
void append(std::vector<Segment>& out, Segment seg) {
  if (seg.kind == Kind::literal) {
    if (seg.text.empty()) return;
    if (!out.empty() && out.back().kind == Kind::literal) {
      out.back().text += seg.text;
      return;
    }
  }
  out.push_back(std::move(seg));
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
  const auto invalid = [&](std::string_view why) {
    return std::invalid_argument("Patrón de ruta no válido «" + std::string(pattern) + "»: " + std::string(why));
  };
  if (!pattern.empty() && pattern.front() == '/') throw invalid("no debe empezar por /");
  std::vector<Segment> out;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const auto open = pattern.find('<', i);
    // Without another "<", open is npos and the huge count is clipped by substr to the rest of the
    // pattern. "clientes/<uuid:pk>/editar/" becomes literal "clientes/", uuid "pk", literal
    // "/editar/".
    append(out, {Kind::literal, std::string(pattern.substr(i, open - i))});
    if (open == std::string_view::npos) break;
    const auto close = pattern.find('>', open);
    if (close == std::string_view::npos) throw invalid("falta >");
    const std::string_view inside = pattern.substr(open + 1, close - open - 1);
    const auto colon = inside.find(':');
    const std::string_view conv = colon == std::string_view::npos ? "str" : inside.substr(0, colon);
    const std::string_view name = colon == std::string_view::npos ? inside : inside.substr(colon + 1);
    Kind kind;
    if (conv == "uuid")
      kind = Kind::uuid;
    else if (conv == "slug")
      kind = Kind::slug;
    else if (conv == "str")
      kind = Kind::str;
    else if (conv == "int")
      kind = Kind::integer;
    else if (conv == "path")
      kind = Kind::path;
    else
      throw invalid("conversor desconocido " + std::string(conv));
    if (!is_identifier(name)) throw invalid("nombre de parámetro no válido");
    out.push_back({kind, std::string(name)});
    i = close + 1;
  }
  return out;
}

// Run again after mounting, because a prefix and a route that are each valid may both declare the
// same name.
void check_unique_params(const std::vector<Segment>& segs) {
  std::set<std::string_view> seen;
  for (const auto& s : segs) {
    if (s.kind != Kind::literal && !seen.insert(s.text).second) {
      throw std::invalid_argument("Parámetro de ruta repetido: " + s.text);
    }
  }
}

std::string join_ns(std::string_view outer, std::string_view inner) {
  if (outer.empty()) return std::string(inner);
  if (inner.empty()) return std::string(outer);
  return std::string(outer) + ":" + std::string(inner);
}

using Captures = std::vector<std::pair<std::string_view, std::string_view>>;

// Matches segments from `si` against the path from `pos` to its end,
// backtracking over the lengths a converter could take.
bool match_from(const std::vector<Segment>& segs, std::size_t si, std::string_view path, std::size_t pos,
                Captures& caps) {
  if (si == segs.size()) return pos == path.size();
  const Segment& seg = segs[si];
  if (seg.kind == Kind::literal) {
    // pos grows only by lengths already matched, so it never exceeds path.size(), which would make
    // compare throw. A remainder shorter than the literal simply compares unequal.
    if (path.compare(pos, seg.text.size(), seg.text) != 0) return false;
    return match_from(segs, si + 1, path, pos + seg.text.size(), caps);
  }
  std::size_t run = 0;
  while (pos + run < path.size() && allowed(seg.kind, path[pos + run])) ++run;
  std::size_t shortest = 1;
  if (seg.kind == Kind::uuid) {
    if (run < 36) return false;
    run = shortest = 36;
  } else if (seg.kind == Kind::integer) {
    run = std::min<std::size_t>(run, 19);  // longer runs overflow 64 bits
  }
  // Longest first, giving back one character at a time. With "<path:p>/editar/" on "a/b/editar/",
  // the run is all 11 characters, and the literal fits only once the length is down to 3,
  // capturing "a/b".
  for (std::size_t len = run; len >= shortest && len > 0; --len) {
    const std::string_view value = path.substr(pos, len);
    // The run holds only allowed characters; uuid and int need the whole check.
    if ((seg.kind == Kind::uuid || seg.kind == Kind::integer) && !accepts(seg.kind, value)) continue;
    // Pushed before the recursion and popped when it fails, so a successful match leaves just the
    // captures of the lengths that worked. They are views into the segments and the path.
    caps.emplace_back(seg.text, value);
    if (match_from(segs, si + 1, path, pos + len, caps)) return true;
    caps.pop_back();
  }
  return false;
}

// Puts only the parameter names in the error text, not their values.
std::string describe(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) out += (out.empty() ? "" : ", ") + k;
  return out.empty() ? "sin parámetros" : "con " + out;
}

}  // namespace

Routes& Routes::add(std::string_view pattern, Handler handler, std::string name) {
  Entry e;
  // Parsing and checking come before the push, so a pattern that throws leaves the table
  // unchanged.
  e.segments = parse_pattern(pattern);
  check_unique_params(e.segments);
  e.name = std::move(name);
  e.handler = std::make_shared<const Handler>(std::move(handler));
  entries_.push_back(std::move(e));
  return *this;
}

// Copies the entries as they are now; routes added to the mounted table later do not appear here.
// Handlers are shared, not duplicated. If a combined pattern repeats a parameter it throws, and
// entries mounted before it stay in.
Routes& Routes::include(std::string_view prefix, const Routes& table, std::string ns) {
  const std::vector<Segment> head = parse_pattern(prefix);
  const std::string outer = ns.empty() ? table.app_name() : ns;
  for (const Entry& sub : table.entries()) {
    Entry e;
    e.segments = head;
    for (const Segment& s : sub.segments) append(e.segments, s);
    check_unique_params(e.segments);
    e.ns = join_ns(outer, sub.ns);
    e.name = sub.name;
    e.handler = sub.handler;
    entries_.push_back(std::move(e));
  }
  return *this;
}

Router::Router(const Routes& root) {
  Routes top;
  // Mounting under an empty prefix gives the root's own routes its app name as namespace, just as
  // for nested tables.
  top.include("", root);
  entries_ = std::make_shared<const std::vector<Routes::Entry>>(top.entries());
}

std::optional<Router::Match> Router::resolve(std::string_view path) const {
  Captures caps;
  for (const Routes::Entry& e : *entries_) {
    caps.clear();
    if (!match_from(e.segments, 0, path, 0, caps)) continue;
    // The handler pointer is owned by the entry list, so a Match must not outlive the last Router
    // sharing that list.
    Match m{e.handler.get(), {}};
    m.info.ns = e.ns;
    m.info.name = e.name;
    // Copied into strings because the captures point into the caller's path, which may be a
    // temporary, as in slash_redirect().
    for (const auto& [k, v] : caps) m.info.params.add(std::string(k), std::string(v));
    return m;
  }
  return std::nullopt;
}

std::string Router::reverse(std::string_view full_name,
                            const std::vector<std::pair<std::string, std::string>>& params) const {
  // Splits at the last colon, since namespaces nest: "admin:auth:login" is route "login" in
  // "admin:auth".
  const auto colon = full_name.rfind(':');
  const std::string_view ns = colon == std::string_view::npos ? std::string_view{} : full_name.substr(0, colon);
  const std::string_view name = colon == std::string_view::npos ? full_name : full_name.substr(colon + 1);

  const auto value_of = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : params) {
      if (k == key) return &v;
    }
    return nullptr;
  };

  for (auto it = entries_->rbegin(); it != entries_->rend(); ++it) {
    if (it->ns != ns || it->name != name) continue;
    std::size_t n_params = 0;
    bool ok = true;
    std::string out = "/";
    for (const Segment& s : it->segments) {
      if (s.kind == Kind::literal) {
        out += s.text;
        continue;
      }
      ++n_params;
      const std::string* v = value_of(s.text);
      // A missing or unacceptable value rules out this entry only; the search goes on to earlier
      // routes with the same name.
      if (v == nullptr || !accepts(s.kind, *v)) {
        ok = false;
        break;
      }
      out += text::percent_encode(*v, "/~:@!$&'()*+,;=");
    }
    // Every route parameter was found by now, so a larger params list means an extra or repeated
    // key. A route taking just "slug", given "slug" and "page", counts 1 against 2 and is passed
    // over.
    if (ok && n_params == params.size()) return out;
  }
  throw NoReverseMatch("No hay ninguna ruta «" + std::string(full_name) + "» " + describe(params) +
                       " que acepte esos valores.");
}

std::optional<Response> Router::slash_redirect(const Request& request) const {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  const std::string_view path = request.path;
  if (path.empty() || path.front() != '/' || path.back() == '/') return std::nullopt;
  const std::string_view rel = path.substr(1);
  if (resolve(rel) || !resolve(std::string(rel) + "/")) return std::nullopt;
  // Matching used path, but the target is built from raw_path. A raw "//host" becomes "//host/"
  // and then "/%2Fhost/".
  std::string target = request.raw_path + "/";
  // "//host/" would be read as another site; keep it a path.
  if (target.starts_with("//")) target = "/%2F" + target.substr(2);
  if (!request.query_string.empty()) target += "?" + request.query_string;
  return Response::redirect(target, 301);
}

Response Router::dispatch(Request& request) const {
  if (!request.path.empty() && request.path.front() == '/') {
    if (auto m = resolve(std::string_view(request.path).substr(1))) {
      // Both the route and the router must be on the request before the view runs, since the view
      // may read them.
      request.route = std::move(m->info);
      request.attributes.set(std::string(kRouterAttribute), *this);
      return (*m->handler)(request);
    }
  }
  if (auto redirect = slash_redirect(request)) return std::move(*redirect);
  return Response::not_found();
}

const Router* dispatching_router(const Request& request) { return request.attributes.get<Router>(kRouterAttribute); }

// Methods are compared exactly, and GET does not imply HEAD, so a view serving both must list
// both. The Allow text is built once, before the list is moved into the closure.
Handler require_methods(std::vector<std::string> methods, Handler view) {
  std::string allow;
  for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
  return [methods = std::move(methods), allow = std::move(allow), view = std::move(view)](Request& request) {
    for (const auto& m : methods) {
      if (request.method == m) return view(request);
    }
    Response response(405, {}, "text/html; charset=utf-8");
    response.headers.set("Allow", allow);
    return response;
  };
}

}  // namespace vel::core::http
