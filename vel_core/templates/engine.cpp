/*
 * Finds mustache templates by name, parses them and renders them with JSON data, alone or wrapped
 * in their layouts. A render merges the context processors' keys with the caller's, loads the
 * page, converts the data, and then gives each layout the output so far as `content`. Pages,
 * layouts and included templates all go through load(), so the same name and syntax checks apply
 * to them. The cache and the processor list have separate locks, and neither is held for the
 * length of a render.
 */
#include "vel_core/templates/engine.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace vel::core::templates {

namespace km = kainjow::mustache;
namespace fs = std::filesystem;
using nlohmann::json;

// The base class is initialized before name_, so the message is built before the name is moved
// away.
TemplateNotFound::TemplateNotFound(std::string name)
    : TemplateError("Plantilla no encontrada: '" + name + "'"), name_(std::move(name)) {}

// Only the last segment counts: "taller/_tabla.html" is a fragment, "_partes/lista.html" is not. A
// name ending in "/" has an empty file name and gives false.
bool is_fragment(std::string_view name) {
  const auto slash = name.rfind('/');
  const auto file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return !file.empty() && file.front() == '_';
}

namespace {

// A name is a relative path of plain segments: nothing can reach a file
// outside the search folders.
void check_name(std::string_view name) {
  bool ok = !name.empty() && name.front() != '/' && name.find('\\') == std::string_view::npos &&
            name.find('\0') == std::string_view::npos;
  // Running up to start == size() makes a trailing "/" yield an empty segment, so "a/" is refused
  // just like "a//b".
  for (std::size_t start = 0; ok && start <= name.size();) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto segment = name.substr(start, end - start);
    ok = !segment.empty() && segment != "." && segment != "..";
    start = end + 1;
  }
  if (!ok) throw TemplateError("Nombre de plantilla no permitido: '" + std::string(name) + "'");
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Source {
  std::string body;
  std::string layout;
};

// Takes the {{!layout NAME}} declaration off the start of a template (with
// the line break after it, so the page output does not begin with one).
Source split_layout(std::string text) {
  Source out;
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  // Blanks before the tag are skipped only for this test; a template without a declaration keeps
  // them in its body.
  if (text.compare(i, 3, "{{!") != 0) {
    out.body = std::move(text);
    return out;
  }
  std::size_t j = i + 3;
  while (j < text.size() && is_blank(text[j])) ++j;
  constexpr std::string_view kWord = "layout";
  const auto close = text.find("}}", j);
  // The word must be followed by a blank before the closing braces, so "{{!layouts x}}" and
  // "{{!layout}}" stay ordinary comments. The length test comes before the index, which keeps the
  // read inside the tag.
  if (close == std::string::npos || text.compare(j, kWord.size(), kWord) != 0 || j + kWord.size() >= close ||
      !is_blank(text[j + kWord.size()])) {
    out.body = std::move(text);  // an ordinary comment
    return out;
  }
  auto a = j + kWord.size();
  auto b = close;
  while (a < b && is_blank(text[a])) ++a;
  while (b > a && is_blank(text[b - 1])) --b;
  out.layout = text.substr(a, b - a);
  // "{{!layout }}" ends up with an empty name and is an error here, not a page without a layout.
  check_name(out.layout);
  // In "{{!layout b.html}}\n<p>" the braces close at 16, so `rest` is 18, then 19 after the line
  // break, and the body is "<p>". Just one line break is taken; further blank lines stay.
  auto rest = close + 2;
  if (text.compare(rest, 2, "\r\n") == 0) {
    rest += 2;
  } else if (rest < text.size() && text[rest] == '\n') {
    rest += 1;
  }
  out.body = text.substr(rest);
  return out;
}

// Mustache data from JSON. Empty strings and null count as false, as in the
// other mustache implementations; they print nothing either way.
km::data to_data(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      km::data d;
      for (const auto& [key, item] : v.items()) d[key] = to_data(item);
      return d;
    }
    case json::value_t::array: {
      km::list items;
      items.reserve(v.size());
      for (const auto& item : v) items.emplace_back(to_data(item));
      return km::data(items);
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return s.empty() ? km::data(false) : km::data(s);
    }
    case json::value_t::boolean:
      return km::data(v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // The text of a number is never empty, so 0 still opens a section.
      return km::data(v.dump());
    // Null ends here.
    default:
      return km::data(false);
  }
}

// One parsed template, shared between renders through CompiledPtr. The body is kept twice: parsed
// in `tmpl` for rendering, and as text in `source` for inclusion in others.
struct Compiled {
  Compiled(std::string n, Source s) : name(std::move(n)), layout(std::move(s.layout)), source(s.body), tmpl(s.body) {
    tmpl.set_custom_escape(km::html_escape<std::string>);
  }
  std::string name;
  std::string layout;
  km::data source;  // the body as text, handed to the library when included as a partial
  // Rendering only reads the parsed tree; the library writes to the object
  // only on errors inside lambdas or included templates, and neither can
  // happen here (no lambdas in the data; included templates are parsed and
  // checked before the library sees them). So one instance serves every thread.
  km::mustache tmpl;
};

using CompiledPtr = std::shared_ptr<Compiled>;

}  // namespace

struct Engine::Impl {
  EngineOptions options;
  mutable std::shared_mutex cache_mutex;
  mutable std::unordered_map<std::string, CompiledPtr> cache;
  mutable std::mutex processors_mutex;
  // A published vector is never changed; add_context_processor() swaps in a new one, so a render
  // can go on iterating over the list it took.
  std::shared_ptr<const std::vector<ContextProcessor>> processors = std::make_shared<std::vector<ContextProcessor>>();

  CompiledPtr load(std::string_view name) const {
    check_name(name);
    std::string key(name);
    if (!options.reload) {
      std::shared_lock lock(cache_mutex);
      if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    // Reading and parsing happen outside the lock, so a slow file does not hold up renders of
    // cached templates. Two threads may parse the same file at once.
    auto compiled = std::make_shared<Compiled>(key, split_layout(read(key)));
    // Checked before caching, so a template with a syntax error is read again at the next use and
    // a corrected file is picked up.
    if (!compiled->tmpl.is_valid()) throw TemplateError(key + ": " + compiled->tmpl.error_message());
    if (options.reload) return compiled;
    std::unique_lock lock(cache_mutex);
    // When another thread stored the template first, its copy is returned and this one is dropped.
    return cache.try_emplace(key, std::move(compiled)).first->second;
  }

  std::string read(const std::string& name) const {
    for (const auto& root : options.search_path) {
      const auto path = root / fs::path(name);
      std::error_code ec;
      // With the error code form, a missing or inaccessible folder does not throw; the search goes
      // on to the next root.
      if (!fs::is_regular_file(path, ec)) continue;
      std::ifstream in(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that is found but cannot be read ends the search; a later folder's file of the same
      // name is not used instead.
      if (in.bad() || !in.is_open()) throw TemplateError("No se puede leer la plantilla '" + name + "'");
      return text;
    }
    throw TemplateNotFound(name);
  }

  // Included templates ({{> name}}) are looked up by template name only,
  // never in the render data.
  class Context : public km::context<std::string> {
   public:
    Context(const km::data* data, const Impl& impl) : km::context<std::string>(data), impl_(impl) {}
    const km::data* get_partial(const std::string& name) const override {
      // Growth of the vector moves only the shared pointers, so the addresses returned for earlier
      // includes stay valid. With `reload` nothing else owns these templates. Their own layout
      // declaration was already cut from `source` and has no effect here.
      held_.push_back(impl_.load(name));
      return &held_.back()->source;
    }

   private:
    const Impl& impl_;
    mutable std::vector<CompiledPtr> held_;  // keeps included templates alive while rendering
  };

  std::string render_one(Compiled& t, const km::data& data, const km::data* top) const {
    Context ctx(&data, *this);
    // Pushed last and therefore searched first: a layout sees the rendered page as `content` even
    // if the data has a key of that name.
    if (top) ctx.push(top);
    std::string out = t.tmpl.render(ctx);
    if (!t.tmpl.is_valid()) throw TemplateError(t.name + ": " + t.tmpl.error_message());
    return out;
  }

  Rendered render(std::string_view name, json context, const std::any& request, bool with_layout) const {
    if (context.is_null()) context = json::object();
    if (!context.is_object()) {
      throw TemplateError("El contexto de la plantilla '" + std::string(name) + "' no es un objeto");
    }
    std::shared_ptr<const std::vector<ContextProcessor>> procs;
    {
      // Held just to copy the pointer; the processors run unlocked and may take their time.
      std::lock_guard lock(processors_mutex);
      procs = processors;
    }
    json merged = json::object();
    for (const auto& p : *procs) p(merged, request);
    // A processor can assign something other than an object; what was gathered is then discarded
    // and only the caller's keys remain.
    if (!merged.is_object()) merged = json::object();
    // The context was passed by value, so its values can be moved out.
    for (auto& [key, value] : context.items()) merged[key] = std::move(value);

    const auto page = load(name);
    const km::data data = to_data(merged);
    std::string html = render_one(*page, data, nullptr);
    if (with_layout) {
      std::vector<std::string> chain{page->name};
      for (auto layout_name = page->layout; !layout_name.empty();) {
        chain.push_back(layout_name);
        // Compares the name just added with those before it. If a.html uses b.html and b.html uses
        // a.html, the third entry matches and the message reads "a.html -> b.html -> a.html".
        if (std::find(chain.begin(), chain.end() - 1, layout_name) != chain.end() - 1) {
          std::string names;
          for (const auto& n : chain) names += (names.empty() ? "" : " -> ") + n;
          throw TemplateError("Ciclo de plantillas base: " + names);
        }
        const auto layout = load(layout_name);
        km::data top;
        top["content"] = km::data(html);
        // Rendering goes from the inside out, and each layout gets the same `data` as the page.
        html = render_one(*layout, data, &top);
        layout_name = layout->layout;
      }
    }
    // The context returned has the processors' keys but not `content`, which lives only in `top`.
    return Rendered{std::move(html), std::move(merged), std::string(name)};
  }
};

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

Engine::~Engine() = default;

void Engine::add_context_processor(ContextProcessor processor) {
  // Held across copy and swap, so two processors added at the same time are both kept.
  std::lock_guard lock(impl_->processors_mutex);
  auto next = std::make_shared<std::vector<ContextProcessor>>(*impl_->processors);
  next->push_back(std::move(processor));
  impl_->processors = std::move(next);
}

Rendered Engine::render(std::string_view name, json context, const std::any& request) const {
  return impl_->render(name, std::move(context), request, false);
}

Rendered Engine::render_page(std::string_view name, json context, const std::any& request) const {
  return impl_->render(name, std::move(context), request, true);
}

void Engine::clear_cache() {
  std::unique_lock lock(impl_->cache_mutex);
  // Renders under way hold their own pointers and finish with the templates they loaded.
  impl_->cache.clear();
}

}  // namespace vel::core::templates
