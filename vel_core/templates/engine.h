#pragma once
// HTML templates: mustache files looked up by name under each app's
// `templates/` folder, parsed once and kept in a cache.
//
// Names are relative paths such as "vel_ui/clientes/lista.html"; the first
// folder of the search path holding that file wins.
//
// - {{x}} is HTML-escaped; {{{x}}} and {{&x}} insert the value as it is and
//   are only for trusted markup (icons, json_script(), a layout's content).
// - {{> vel_ui/taller/_tabla.html}} includes another template by its name.
// - Layouts: a page whose very first tag is {{!layout vel_ui/base.html}} is
//   rendered by render_page() and its output handed to that layout as the
//   raw value `content` ({{{content}}}); the layout sees the page's whole
//   context too, so titles and menus come from the same keys. A layout may
//   declare a layout of its own. render() renders the template alone.
// - Fragments: a template whose file name begins with "_" is a section of a
//   page; the page includes it as a partial, and a partial-page request gets
//   render() of the fragment from the same context the page used.
//
// Context values: objects and arrays give sections, booleans decide
// sections; null, false, "" and [] are false (an inverted section shows);
// numbers print as JSON prints them and are always true.
#include <any>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vel::core::templates {

// A template that cannot be used: refused name, syntax error, layout cycle.
class TemplateError : public std::runtime_error {
 public:
  explicit TemplateError(const std::string& message) : std::runtime_error(message) {}
};

// No folder of the search path holds the named template.
class TemplateNotFound : public TemplateError {
 public:
  explicit TemplateNotFound(std::string name);
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

// The output of a render with the context it was rendered from (the context
// processors' keys included), kept for the response and for tests.
struct Rendered {
  std::string html;
  nlohmann::json context;
  std::string template_name;
};

// Adds keys to the context of every render. `request` is whatever the web
// layer passes to render() (empty when rendering outside a request).
using ContextProcessor = std::function<void(nlohmann::json& context, const std::any& request)>;

struct EngineOptions {
  // Folders searched in order, e.g. {"<root>/vel_ui/templates"}.
  std::vector<std::filesystem::path> search_path;
  // Development: read and parse the files again at every render.
  bool reload = false;
};

// Safe for concurrent renders from several threads.
class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Processors run in the order they were added; a later one's keys replace
  // an earlier one's, and the keys given to render() replace them all.
  void add_context_processor(ContextProcessor processor);

  // The template alone (its layout declaration, if any, is ignored).
  // `context` must be an object or null. Throws TemplateNotFound or
  // TemplateError.
  Rendered render(std::string_view name, nlohmann::json context, const std::any& request = {}) const;
  // The template inside its layout chain; template_name stays the page's.
  Rendered render_page(std::string_view name, nlohmann::json context, const std::any& request = {}) const;

  // Forgets every parsed template (they are read again on next use).
  void clear_cache();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when the template's file name begins with "_".
bool is_fragment(std::string_view name);

// `value` as JSON inside <script type="application/json" id="...">, with
// "<", ">" and "&" written as \u003C, \u003E and \u0026 so that no text in
// the data can close the element or open a comment. No id attribute when
// `element_id` is empty. Read it in the page with
// JSON.parse(document.getElementById(id).textContent).
std::string json_script(const nlohmann::json& value, std::string_view element_id = {});

}  // namespace vel::core::templates
