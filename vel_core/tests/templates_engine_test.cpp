/*
 * Runs the template engine on real files in a temporary tree and checks the HTML, the context and
 * the errors it gives back. A fixture test writes its templates, builds an Engine over two search
 * folders, first_ ahead of second_, and calls render or render_page with a JSON context. Templates
 * can also be written after the engine is built, as long as a caching engine has not rendered that
 * name yet. The last test needs no files and checks only how a name is classified.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vel_core/templates/engine.h"

namespace fs = std::filesystem;
namespace tpl = vel::core::templates;
using nlohmann::json;

namespace {

// Gives each test its own folder tree and removes it afterwards, so templates of one test cannot
// shadow those of another.
class Templates : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps test binaries that run at the same time apart, and the counter keeps
    // the tests of one process apart: the first gets vel_tpl_<pid>_0, the next vel_tpl_<pid>_1.
    root_ = fs::path(testing::TempDir()) / ("vel_tpl_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // A process id can be reused, so leftovers of an earlier run under the same name are cleared
    // first.
    fs::remove_all(root_);
    // Only the paths are set here. write() creates folders on demand, so in many tests second_
    // does not exist on disk and the engine has to cope with that.
    first_ = root_ / "vel_ui" / "templates";
    second_ = root_ / "vel_api" / "templates";
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& folder, const std::string& name, const std::string& text) {
    const auto path = folder / name;
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before a render reads it. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << text;
  }
  void write(const std::string& name, const std::string& text) { write(first_, name, text); }

  // The inner braces are the search folders in order of precedence; the flag after them turns on
  // reloading of changed files.
  tpl::EngineOptions options(bool reload = false) const { return {{first_, second_}, reload}; }

  fs::path root_, first_, second_;
};

TEST_F(Templates, VariablesAreEscapedUnlessTriple) {
  // The same value goes through the three tag forms. Only the double braces escape it, and the
  // apostrophe becomes &apos; here, while json_script writes &#x27;.
  write("t/x.html", "{{v}}|{{{v}}}|{{&v}}");
  tpl::Engine engine(options());
  const auto r = engine.render("t/x.html", {{"v", "<a href=\"x\">'&"}});
  EXPECT_EQ(r.html, "&lt;a href=&quot;x&quot;&gt;&apos;&amp;|<a href=\"x\">'&|<a href=\"x\">'&");
  EXPECT_EQ(r.template_name, "t/x.html");
}

TEST_F(Templates, ContextValuesAreNeverParsedAsTemplates) {
  write("t/x.html", "{{v}}{{{v}}}");
  tpl::Engine engine(options());
  // The value holds tags that would print "S" or include the template in itself if output were
  // parsed again. Both copies keep their braces, and the first one only has its ">" escaped.
  EXPECT_EQ(engine.render("t/x.html", {{"v", "{{secret}}{{> t/x.html}}"}, {"secret", "S"}}).html,
            "{{secret}}{{&gt; t/x.html}}{{secret}}{{> t/x.html}}");
}

TEST_F(Templates, JsonValuesDriveSections) {
  // The first template shows whether a value opens a section or its inverse, the second what it
  // prints as a variable. The two answers are independent: true opens the section yet prints
  // nothing.
  write("t/s.html", "{{#v}}Y{{/v}}{{^v}}N{{/v}}");
  write("t/p.html", "[{{v}}]");
  tpl::Engine engine(options());
  struct Case {
    json value;
    std::string section;
    std::string printed;
  };
  // Zero counts as true, unlike null, false, the empty string and the empty array. A list repeats
  // the section once per element, so [1, 2] gives "YY", and lists and objects print as empty text.
  const Case cases[] = {
      {true, "Y", "[]"},
      {false, "N", "[]"},
      {nullptr, "N", "[]"},
      {"", "N", "[]"},
      {"x", "Y", "[x]"},
      {json::array(), "N", "[]"},
      {json::array({1, 2}), "YY", "[]"},
      {0, "Y", "[0]"},
      {-12, "Y", "[-12]"},
      {1.5, "Y", "[1.5]"},
      {json::object({{"a", 1}}), "Y", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine.render("t/s.html", {{"v", c.value}}).html, c.section) << c.value.dump();
    EXPECT_EQ(engine.render("t/p.html", {{"v", c.value}}).html, c.printed) << c.value.dump();
  }
  // Missing keys behave as false.
  EXPECT_EQ(engine.render("t/s.html", json::object()).html, "N");
}

TEST_F(Templates, ListsObjectsAndDottedNames) {
  // A row has no "taller", so the dotted name is looked up in the enclosing context. "ultimo"
  // picks the separator: the first row gives "Ana(Norte)," and the last "Luis(Norte).".
  write("t/l.html", "{{#filas}}{{nombre}}({{taller.nombre}}){{#ultimo}}.{{/ultimo}}{{^ultimo}},{{/ultimo}}{{/filas}}");
  tpl::Engine engine(options());
  const json ctx = {
      {"taller", {{"nombre", "Norte"}}},
      {"filas", json::array({{{"nombre", "Ana"}, {"ultimo", false}}, {{"nombre", "Luis"}, {"ultimo", true}}})}};
  EXPECT_EQ(engine.render("t/l.html", ctx).html, "Ana(Norte),Luis(Norte).");
}

TEST_F(Templates, PartialsAreFoundByNameAlongTheSearchPath) {
  write("vel_ui/p.html", "<{{> vel_ui/_cab.html}}|{{> comun/_pie.html}}>");
  write("vel_ui/_cab.html", "{{titulo}}");
  // This partial exists only in the second folder, and its own include is searched from the first
  // folder again, not from the folder it was found in. That is why OTRO must not appear in the
  // result.
  write(second_, "comun/_pie.html", "pie {{titulo}} {{> vel_ui/_cab.html}}");
  // The same name in a later folder is shadowed by the first.
  write(second_, "vel_ui/_cab.html", "OTRO");
  tpl::Engine engine(options());
  EXPECT_EQ(engine.render("vel_ui/p.html", {{"titulo", "<T>"}}).html, "<&lt;T&gt;|pie &lt;T&gt; &lt;T&gt;>");
}

TEST_F(Templates, PartialsAreNotTakenFromTheContext) {
  write("t/p.html", "[{{> t/_falta.html}}]");
  tpl::Engine engine(options());
  try {
    // The context holds a key equal to the partial's name. Partials come from the folders alone,
    // so the value is ignored and the missing file is reported.
    engine.render("t/p.html", {{"t/_falta.html", "inyectado"}});
    FAIL() << "expected TemplateNotFound";
  } catch (const tpl::TemplateNotFound& e) {
    EXPECT_EQ(e.name(), "t/_falta.html");
    EXPECT_STREQ(e.what(), "Plantilla no encontrada: 't/_falta.html'");
  }
}

TEST_F(Templates, MissingTemplateNamesIt) {
  tpl::Engine engine(options());
  try {
    engine.render("vel_ui/clientes/lista.html", {});
    FAIL() << "expected TemplateNotFound";
  } catch (const tpl::TemplateNotFound& e) {
    // The exception carries the name exactly as requested, folders included, so a caller can
    // report it without parsing the message.
    EXPECT_EQ(e.name(), "vel_ui/clientes/lista.html");
    EXPECT_NE(std::string(e.what()).find("vel_ui/clientes/lista.html"), std::string::npos);
  }
}

TEST_F(Templates, NamesThatCouldLeaveTheFoldersAreRefused) {
  // The file really exists just above the search folders: from first_, "../../secreto.html" leads
  // to it. A name that slipped through would therefore render SECRETO instead of merely not being
  // found.
  write(root_, "secreto.html", "SECRETO");
  write("t/ok.html", "ok");
  tpl::Engine engine(options());
  // Names that the file system would resolve to an existing template, such as "t//ok.html" and
  // "./t/ok.html", are refused as well. The last entry is built with length 11 to keep the NUL:
  // read as a C string it would end after 9 characters and name the existing t/ok.html.
  const std::string bad[] = {"",
                             "../secreto.html",
                             "../../secreto.html",
                             "t/../../../secreto.html",
                             "t/..",
                             (root_ / "secreto.html").string(),
                             "/etc/passwd",
                             "t\\..\\..\\secreto.html",
                             "t//ok.html",
                             "./t/ok.html",
                             "t/ok.html/",
                             std::string("t/ok.html\0x", 11)};
  for (const auto& name : bad) {
    // Refusal must come before any lookup, so TemplateNotFound counts as a failure here and is
    // caught first. ADD_FAILURE does not leave the loop, so the remaining names are still tried.
    try {
      engine.render(name, {});
      ADD_FAILURE() << "accepted " << name;
    } catch (const tpl::TemplateNotFound&) {
      ADD_FAILURE() << "looked up " << name;
    } catch (const tpl::TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find("no permitido"), std::string::npos) << name;
    }
  }
  // The same checks hold for included templates and layouts.
  write("t/inc.html", "{{> ../secreto.html}}");
  write("t/lay.html", "{{!layout /etc/passwd}}x");
  EXPECT_THROW(engine.render("t/inc.html", {}), tpl::TemplateError);
  EXPECT_THROW(engine.render_page("t/lay.html", {}), tpl::TemplateError);
  // A good name still renders on the same engine after all the refusals.
  EXPECT_EQ(engine.render("t/ok.html", {}).html, "ok");
}

TEST_F(Templates, SyntaxErrorsCarryTheLibraryMessage) {
  write("t/roto.html", "{{#a}}sin cerrar");
  write("t/incluye.html", "x{{> t/roto.html}}");
  tpl::Engine engine(options());
  // Both names must blame t/roto.html: when the broken template is reached through an include, the
  // message names the file with the error, not the page that asked for it.
  for (const auto* name : {"t/roto.html", "t/incluye.html"}) {
    try {
      engine.render(name, {{"a", true}});
      ADD_FAILURE() << "expected TemplateError for " << name;
    } catch (const tpl::TemplateNotFound&) {
      ADD_FAILURE() << name;
    } catch (const tpl::TemplateError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("t/roto.html: "), std::string::npos) << what;
      EXPECT_NE(what.find("Unclosed section"), std::string::npos) << what;
    }
  }
  // The failure is not cached as a success: still refused the second time.
  EXPECT_THROW(engine.render("t/roto.html", {}), tpl::TemplateError);
}

TEST_F(Templates, PagesRenderInsideTheirLayoutChain) {
  // Rendering goes from the inside out: the page's HTML becomes "content" of base.html, and that
  // result becomes "content" of html.html. Layouts need triple braces for it, since double ones
  // would escape markup that is already finished. The line break after the declaration does not
  // reach the output.
  write("vel_ui/base.html", "{{!layout vel_ui/html.html}}\n<main>{{{content}}}</main>");
  write("vel_ui/html.html", "<title>{{titulo}}</title>{{{content}}}");
  write("vel_ui/clientes/lista.html",
        "{{! layout vel_ui/base.html }}\n<h1>{{titulo}}</h1>{{> vel_ui/clientes/_tabla.html}}");
  write("vel_ui/clientes/_tabla.html", "<table>{{#filas}}<tr>{{.}}</tr>{{/filas}}</table>");
  tpl::Engine engine(options());
  // The inner braces of "filas" make an array of two strings, because neither element is itself a
  // key and value pair.
  const json ctx = {{"titulo", "Clientes & co"}, {"filas", {"a", "<b>"}}};

  const auto page = engine.render_page("vel_ui/clientes/lista.html", ctx);
  EXPECT_EQ(page.html,
            "<title>Clientes &amp; co</title><main><h1>Clientes &amp; co</h1>"
            "<table><tr>a</tr><tr>&lt;b&gt;</tr></table></main>");
  EXPECT_EQ(page.template_name, "vel_ui/clientes/lista.html");
  // "content" exists only while the layouts are rendered and must not show up in the context
  // handed back.
  EXPECT_FALSE(page.context.contains("content"));

  // render() gives the page without its layout, and the fragment from the same context.
  EXPECT_EQ(engine.render("vel_ui/clientes/lista.html", ctx).html,
            "<h1>Clientes &amp; co</h1><table><tr>a</tr><tr>&lt;b&gt;</tr></table>");
  EXPECT_EQ(engine.render("vel_ui/clientes/_tabla.html", ctx).html, "<table><tr>a</tr><tr>&lt;b&gt;</tr></table>");
  // An ordinary leading comment is not a layout declaration.
  write("t/c.html", "{{!layouts vel_ui/base.html}}c");
  EXPECT_EQ(engine.render_page("t/c.html", {}).html, "c");
}

TEST_F(Templates, LayoutCycleIsAnError) {
  write("t/a.html", "{{!layout t/b.html}}a");
  write("t/b.html", "{{!layout t/a.html}}b{{{content}}}");
  tpl::Engine engine(options());
  try {
    engine.render_page("t/a.html", {});
    FAIL() << "expected TemplateError";
  } catch (const tpl::TemplateError& e) {
    // The message lists the names in the order visited and ends with the first one that repeats.
    EXPECT_STREQ(e.what(), "Ciclo de plantillas base: t/a.html -> t/b.html -> t/a.html");
  }
}

TEST_F(Templates, ContextProcessorsRunForEveryRender) {
  write("t/p.html", "{{taller}}|{{version}}|{{ruta}}|{{titulo}}");
  write("t/_f.html", "{{taller}}");
  tpl::Engine engine(options());
  std::vector<std::string> calls;
  // Processors run in the order they were added, so the next one replaces version "0" with "1.2".
  // Values passed to render win over both, which keeps "de la vista" as the title.
  engine.add_context_processor([&](json& ctx, const std::any& request) {
    calls.push_back("taller");
    ctx["taller"] = "Norte";
    ctx["version"] = "0";
    // The pointer form of any_cast gives null instead of throwing when the request is empty or
    // holds another type. The match is exact, so render is given a std::string below; a plain
    // literal would leave ruta as "-".
    const auto* path = std::any_cast<std::string>(&request);
    ctx["ruta"] = path ? *path : "-";
  });
  engine.add_context_processor([&](json& ctx, const std::any&) {
    calls.push_back("version");
    ctx["version"] = "1.2";
    ctx["titulo"] = "de procesador";
  });

  const auto r = engine.render("t/p.html", {{"titulo", "de la vista"}}, std::string("/clientes/"));
  EXPECT_EQ(r.html, "Norte|1.2|/clientes/|de la vista");
  EXPECT_EQ(calls, (std::vector<std::string>{"taller", "version"}));
  EXPECT_EQ(r.context,
            (json{{"taller", "Norte"}, {"version", "1.2"}, {"ruta", "/clientes/"}, {"titulo", "de la vista"}}));
  EXPECT_EQ(engine.render("t/_f.html", {}).html, "Norte");
  // A null context counts as an empty one, so the title set by the processor shows. An array
  // cannot hold named values and is refused.
  EXPECT_EQ(engine.render("t/p.html", nullptr).html, "Norte|1.2|-|de procesador");
  EXPECT_THROW(engine.render("t/p.html", json::array()), tpl::TemplateError);
}

TEST_F(Templates, CacheKeepsParsedTemplatesUntilReloadOrClear) {
  write("t/x.html", "uno");
  tpl::Engine cached(options(false));
  tpl::Engine reloading(options(true));
  EXPECT_EQ(cached.render("t/x.html", {}).html, "uno");
  EXPECT_EQ(reloading.render("t/x.html", {}).html, "uno");
  // Both texts have three bytes, so a reload check that looked at file size alone would miss this
  // change.
  write("t/x.html", "dos");
  EXPECT_EQ(cached.render("t/x.html", {}).html, "uno");
  EXPECT_EQ(reloading.render("t/x.html", {}).html, "dos");
  cached.clear_cache();
  EXPECT_EQ(cached.render("t/x.html", {}).html, "dos");
}

TEST_F(Templates, ConcurrentRendersShareTheCache) {
  // Page and partial are both fetched through the cache, so a clear can fall between the two
  // lookups of one render.
  write("t/p.html", "{{#filas}}{{> t/_fila.html}}{{/filas}}");
  write("t/_fila.html", "<{{.}}>");
  tpl::Engine engine(options());
  json filas = json::array();
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    filas.push_back(std::to_string(i));
    expected += "<" + std::to_string(i) + ">";
  }
  // Threads only count mismatches here, and the single check is made after the join. The eight of
  // them do 400 renders while a ninth keeps emptying the cache.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (engine.render("t/p.html", {{"filas", filas}}).html != expected) ++wrong;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) engine.clear_cache();
  });
  // The threads hold references to engine, filas and expected, so they must end before these
  // locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TemplateNames, FragmentsBeginWithAnUnderscore) {
  struct Case {
    const char* name;
    bool fragment;
  };
  // Only the last part of the path decides: an underscore on a folder does not count, and a name
  // ending in "/" has an empty last part.
  const Case cases[] = {{"vel_ui/clientes/_tabla.html", true},
                        {"vel_ui/clientes/lista.html", false},
                        {"_raiz.html", true},
                        {"vel_ui/_dir/lista.html", false},
                        {"vel_ui/clientes/", false}};
  for (const auto& c : cases) EXPECT_EQ(tpl::is_fragment(c.name), c.fragment) << c.name;
}

}  // namespace
