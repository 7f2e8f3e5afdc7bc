/*
 * Checks how the installation's config.json is located, normalised when read, merged when saved
 * and kept whole under concurrent saves. The functions under test take no path, so the fixture
 * points VEL_DATA_BASE at a temporary folder for each test. Tests plant raw text in the file or
 * call the setters, then compare the outcome with defaults() or with a full document. Table cases
 * give only the keys that change, as a JSON patch over that document.
 */
#include "vel_server/config/entorno_local.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace el = vel::server::config::entorno_local;
using el::Contenido;

namespace {

// Sets an environment variable for one test and puts back what was there.
class EnvVar {
 public:
  // A nullopt removes the variable, which is not the same as setting it to ''.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv() may stop being valid when
    // the variable is changed below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that did not exist before is removed again, not left as ''. Nested objects undo
  // themselves in reverse order, so an inner one gives back the outer one's value.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // A bare pointer: the name must outlive the object, as the literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

// What cargar() returns when there is no usable file. The order of the keys matters, since it is
// also the order in which they are written.
Contenido defaults() {
  return Contenido::parse(R"({"entorno": "produccion", "clouds": {"produccion": "", "sandbox": ""},
                              "onboarding": "", "backup": {"carpeta_externa": "", "al_cerrar": false}})");
}

// Reads raw bytes, so blanks and the final newline survive for exact comparison. A file that
// cannot be opened gives ''.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EntornoLocal : public testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at once, and the counter separates fixtures
    // within one: names end in _0, then _1, and so on.
    static std::atomic<int> counter{0};
    root_ =
        fs::path(testing::TempDir()) / ("vel_entorno_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(root_);
    base_ = root_ / "instalacion" / "base";  // does not exist yet
    env_.emplace("VEL_DATA_BASE", base_.string());
  }
  void TearDown() override {
    // Puts the variable back here instead of waiting for the fixture's destructor.
    env_.reset();
    fs::remove_all(root_);
  }

  // Writes the text as given, valid JSON or not, without going through the code under test. The
  // stream is a temporary, so the file is closed when the statement ends.
  void write_config(const std::string& text) {
    fs::create_directories(base_);
    std::ofstream(base_ / "config.json", std::ios::binary) << text;
  }

  // base_ lies two levels below root_, so a first save has to create parent folders as well, and
  // removing root_ clears everything.
  fs::path root_, base_;
  std::optional<EnvVar> env_;
};

TEST_F(EntornoLocal, BaseFolderComesFromTheEnvironmentOrTheHomeFolder) {
  EXPECT_EQ(el::base_dir(), base_);
  EXPECT_EQ(el::ruta_config(), base_ / "config.json");
  {
    // Set but empty counts as set: the result is the current folder, and the home folder is used
    // only when the variable is missing.
    EnvVar empty("VEL_DATA_BASE", "");
    EXPECT_EQ(el::base_dir(), fs::path("."));
  }
  EnvVar unset("VEL_DATA_BASE", std::nullopt);
  EnvVar home("HOME", "/home/taller");
  EXPECT_EQ(el::base_dir(), fs::path("/home/taller/.brunvalden"));
}

TEST_F(EntornoLocal, NoFileReadsDefaultsAndTheFirstSaveCreatesTheFolder) {
  EXPECT_EQ(el::cargar(), defaults());
  EXPECT_EQ(el::entorno_activo(), "produccion");
  EXPECT_EQ(el::url_cloud(), "");
  EXPECT_EQ(el::onboarding_aceptado(), "");
  // Four reads have run by now, and none of them may create the folder.
  EXPECT_FALSE(fs::exists(base_));

  // The setter trims the version and returns the whole content as saved, not just the changed key.
  EXPECT_EQ(el::marcar_onboarding("  versión 2ª  "), [] {
    auto d = defaults();
    d["onboarding"] = "versión 2ª";
    return d;
  }());
  // Two-space indentation, keys in their order, non-ASCII written as it is.
  EXPECT_EQ(read_text(base_ / "config.json"),
            "{\n"
            "  \"entorno\": \"produccion\",\n"
            "  \"clouds\": {\n"
            "    \"produccion\": \"\",\n"
            "    \"sandbox\": \"\"\n"
            "  },\n"
            "  \"onboarding\": \"versión 2ª\",\n"
            "  \"backup\": {\n"
            "    \"carpeta_externa\": \"\",\n"
            "    \"al_cerrar\": false\n"
            "  }\n"
            "}\n");
}

TEST_F(EntornoLocal, StoredContentIsNormalisedWhenRead) {
  struct Case {
    std::string file;
    std::string expected_changes;  // laid over the defaults
  };
  // A bad value loses only itself: in the `clouds` row produccion keeps its trimmed address while
  // the number 5 becomes ''. al_cerrar goes by truthiness: the text "false", [0] and -1 give true,
  // while 0, 0.0, "", [], {} and null give false.
  const Case cases[] = {
      {"[1, 2]", "{}"},
      {"{\"entorno\": \"sandbox\"", "{}"},       // not JSON
      {"{\"onboarding\": \"\xFF\xFE\"}", "{}"},  // not UTF-8
      {"", "{}"},
      {R"({"entorno": "sandbox"})", R"({"entorno": "sandbox"})"},
      {R"({"entorno": "Sandbox"})", "{}"},
      {R"({"entorno": " sandbox"})", "{}"},
      {R"({"entorno": 1})", "{}"},
      {R"({"clouds": {"produccion": "  https://a.example \n", "sandbox": 5, "otro": "x"}})",
       R"({"clouds": {"produccion": "https://a.example", "sandbox": ""}})"},
      {"{\"clouds\": {\"sandbox\": \"\xC2\xA0https://s.example\xE2\x80\x83\"}}",  // Unicode blanks
       R"({"clouds": {"produccion": "", "sandbox": "https://s.example"}})"},
      {R"({"clouds": "https://a.example"})", "{}"},
      {R"({"onboarding": " 2025-01 "})", R"({"onboarding": " 2025-01 "})"},  // not trimmed
      {R"({"onboarding": 3})", "{}"},
      {R"({"backup": {"carpeta_externa": " /media/usb ", "al_cerrar": "false"}})",
       R"({"backup": {"carpeta_externa": "/media/usb", "al_cerrar": true}})"},
      {R"({"backup": {"carpeta_externa": 7, "al_cerrar": 0}})", "{}"},
      {R"({"backup": {"al_cerrar": 0.0}})", "{}"},
      {R"({"backup": {"al_cerrar": ""}})", "{}"},
      {R"({"backup": {"al_cerrar": []}})", "{}"},
      {R"({"backup": {"al_cerrar": {}}})", "{}"},
      {R"({"backup": {"al_cerrar": null}})", "{}"},
      {R"({"backup": {"al_cerrar": [0]}})", R"({"backup": {"al_cerrar": true}})"},
      {R"({"backup": {"al_cerrar": -1}})", R"({"backup": {"al_cerrar": true}})"},
      {R"({"backup": [{"al_cerrar": true}]})", "{}"},
      {R"({"desconocida": 1, "entorno": "sandbox"})", R"({"entorno": "sandbox"})"},
  };
  for (const auto& c : cases) {
    write_config(c.file);
    auto expected = defaults();
    // A merge patch goes down into objects, so {"backup": {"al_cerrar": true}} leaves
    // carpeta_externa at ''. A null in a patch would delete its key, so expected_changes holds
    // none.
    expected.merge_patch(Contenido::parse(c.expected_changes));
    const auto got = el::cargar();
    EXPECT_EQ(got, expected) << c.file;
    // Exactly the four keys, in their order.
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"entorno", "clouds", "onboarding", "backup"})) << c.file;
  }
}

TEST_F(EntornoLocal, SaveMergesOverTheStoredContent) {
  // Differs from the defaults in everything but al_cerrar, so a save that lost stored values would
  // show.
  const std::string stored = R"({"entorno": "sandbox", "clouds": {"produccion": "https://p", "sandbox": "https://s"},
                                 "onboarding": "v1", "backup": {"carpeta_externa": "/usb", "al_cerrar": false},
                                 "desconocida": true})";
  const Contenido full = Contenido::parse(R"({"entorno": "sandbox",
      "clouds": {"produccion": "https://p", "sandbox": "https://s"}, "onboarding": "v1",
      "backup": {"carpeta_externa": "/usb", "al_cerrar": false}})");
  struct Case {
    std::string argument;
    std::string expected_changes;  // laid over `full`
  };
  const Case cases[] = {
      {R"({"backup": {"al_cerrar": true}})", R"({"backup": {"al_cerrar": true}})"},
      {R"({"clouds": {"sandbox": " https://nuevo "}})", R"({"clouds": {"sandbox": "https://nuevo"}})"},
      {R"({"clouds": "https://x"})", R"({"clouds": {"produccion": "", "sandbox": ""}})"},
      {R"({"backup": "si"})", R"({"backup": {"carpeta_externa": "", "al_cerrar": false}})"},
      {R"({"entorno": "otro", "extra": 1})", R"({"entorno": "produccion"})"},
      {R"(["entorno", "produccion"])", "{}"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    // Written anew for each case, so no case builds on the save of the one before.
    write_config(stored);
    auto expected = full;
    expected.merge_patch(Contenido::parse(c.expected_changes));
    EXPECT_EQ(el::guardar(Contenido::parse(c.argument)), expected) << c.argument;
    // What was written is what is returned; the unknown key is gone.
    EXPECT_EQ(Contenido::parse(read_text(base_ / "config.json")), expected) << c.argument;
  }
}

TEST_F(EntornoLocal, ScreensRoundTripTheLoadedMapping) {
  auto contenido = el::cargar();
  contenido["entorno"] = "sandbox";
  contenido["clouds"]["produccion"] = "https://taller.example";
  el::guardar(contenido);
  EXPECT_EQ(el::entorno_activo(), "sandbox");
  // With no name the active environment counts: that is now sandbox, whose address is still ''.
  EXPECT_EQ(el::url_cloud(), "");
  EXPECT_EQ(el::url_cloud("produccion"), "https://taller.example");
  // Reading an unknown name gives '', whereas set_url() throws for one.
  EXPECT_EQ(el::url_cloud("desconocido"), "");
}

TEST_F(EntornoLocal, Setters) {
  // The address is stored while produccion is still active; url_cloud() returns it once
  // set_entorno() has switched.
  el::set_url("sandbox", "  https://pruebas.example  ");
  el::set_entorno("sandbox");
  el::guardar_preferencias_backup(" /media/usb ", true);
  EXPECT_EQ(el::url_cloud(), "https://pruebas.example");
  EXPECT_EQ(el::url_cloud("produccion"), "");
  const auto b = el::preferencias_backup();
  EXPECT_EQ(b.carpeta_externa, "/media/usb");
  EXPECT_TRUE(b.al_cerrar);
  // Here '' is a value to store, not a request to keep /media/usb.
  const auto final_content = el::guardar_preferencias_backup("", false);
  EXPECT_EQ(final_content["backup"], Contenido::parse(R"({"carpeta_externa": "", "al_cerrar": false})"));
  EXPECT_EQ(final_content["entorno"], "sandbox");
}

TEST_F(EntornoLocal, UnknownEnvironmentIsRefusedAndTheFileLeftAlone) {
  // Creates the file first, so that there are bytes to compare after the refused calls.
  el::set_url("produccion", "https://p");
  const auto before = read_text(base_ / "config.json");
  struct Case {
    std::string name;
    bool url;
  };
  // Names must match exactly: a capital letter or a trailing blank is enough for refusal, and ''
  // does not stand for the active environment. `url` selects which setter is tried.
  const Case cases[] = {{"Sandbox", true}, {"pruebas", false}, {"", true}, {"produccion ", false}};
  for (const auto& c : cases) {
    try {
      c.url ? el::set_url(c.name, "https://x") : el::set_entorno(c.name);
      // Reached only when the setter returned without throwing.
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Entorno desconocido: '" + c.name + "'");
    }
  }
  EXPECT_EQ(read_text(base_ / "config.json"), before);
}

TEST_F(EntornoLocal, DataFolderIsCreatedAndUnknownNamesMeanProduction) {
  EXPECT_EQ(el::data_dir(), base_ / "produccion");
  EXPECT_TRUE(fs::is_directory(base_ / "produccion"));
  // Falls back to produccion, and no folder called "inventado" is expected; set_entorno() would
  // throw for the same name.
  EXPECT_EQ(el::data_dir("inventado"), base_ / "produccion");
  EXPECT_EQ(el::data_dir("sandbox"), base_ / "sandbox");
  EXPECT_TRUE(fs::is_directory(base_ / "sandbox"));
  el::set_entorno("sandbox");
  EXPECT_EQ(el::data_dir(), base_ / "sandbox");
}

TEST_F(EntornoLocal, CorruptFileIsReplacedByTheNextSave) {
  write_config("{\"entorno\": \"sandbox\", \"clouds\": ");
  EXPECT_EQ(el::cargar(), defaults());
  el::marcar_onboarding("v3");
  // Nothing is salvaged from the broken text: its "sandbox" is gone and the new save starts from
  // the defaults.
  auto expected = defaults();
  expected["onboarding"] = "v3";
  EXPECT_EQ(Contenido::parse(read_text(base_ / "config.json")), expected);
}

TEST_F(EntornoLocal, WriteFailuresReachTheCaller) {
  fs::create_directories(base_.parent_path());
  // A plain file now occupies the path of the base folder, so no folder can be created there.
  // Reading still yields the defaults; only the calls that write or create report the failure.
  std::ofstream(base_) << "no soy una carpeta";
  EXPECT_EQ(el::cargar(), defaults());
  EXPECT_THROW(el::marcar_onboarding("v1"), fs::filesystem_error);
  EXPECT_THROW(el::data_dir(), fs::filesystem_error);
}

TEST_F(EntornoLocal, ConcurrentSavesKeepOneWholeFile) {
  constexpr int kThreads = 8;
  constexpr int kSaves = 25;
  // Puts a version in the file before the reader starts, so a '' read later can only mean that the
  // file was not whole.
  el::marcar_onboarding("inicial");
  // Thread t writes "<t>-<i>" for i = 0, 1, ... into the terms version and
  // into one environment's address. Saves are serialised and each re-reads
  // the file, so a reader sees every thread's values only go forward; a save
  // working from a stale read would bring back an earlier one.
  const auto parse = [](const std::string& v, int& t, int& i) {
    return std::sscanf(v.c_str(), "https://%d-%d", &t, &i) == 2 || std::sscanf(v.c_str(), "%d-%d", &t, &i) == 2;
  };
  std::atomic<bool> done{false};
  // The reader thread only counts problems; the checks run in the main thread after it has been
  // joined.
  std::atomic<int> torn{0}, backwards{0};
  std::thread reader([&] {
    // Highest save number seen per thread, -1 before the first. One step back is allowed because a
    // thread writes its version before its address: a read in between can find version 3-5 beside
    // address 3-4, and 4 < 5 - 1 is false. Finding 3-3 after 3-5 counts as going back.
    std::vector<int> seen(kThreads, -1);
    while (!done) {
      const auto c = el::cargar();
      if (c["onboarding"] == "") ++torn;  // a partial file would read as the defaults
      for (const auto& v : {c["onboarding"], c["clouds"]["produccion"], c["clouds"]["sandbox"]}) {
        int t = 0, i = 0;
        if (!parse(v.get<std::string>(), t, i)) continue;
        // The address and the version of one thread move in step; track both
        // with one counter per thread that must not go back.
        if (i < seen[t] - 1) ++backwards;
        seen[t] = std::max(seen[t], i);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, since the loop goes on changing it while the thread runs.
    writers.emplace_back([t] {
      for (int i = 0; i < kSaves; ++i) {
        const auto tag = std::to_string(t) + "-" + std::to_string(i);
        el::marcar_onboarding(tag);
        // Odd threads share the sandbox address and even ones the produccion address, so four
        // threads compete for each address and all eight for the version.
        el::set_url(t % 2 ? "sandbox" : "produccion", "https://" + tag);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only after the writers have finished, so the reader keeps reading throughout their saves.
  done = true;
  reader.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  const auto final_content = Contenido::parse(read_text(base_ / "config.json"));
  const auto last = std::to_string(kSaves - 1);
  for (const auto& v :
       {final_content["onboarding"], final_content["clouds"]["produccion"], final_content["clouds"]["sandbox"]}) {
    const auto s = v.get<std::string>();
    EXPECT_EQ(s.substr(s.size() - last.size() - 1), "-" + last) << final_content.dump();
  }
  std::vector<std::string> files;
  // After 401 saves no temporary or lock file may be left beside config.json.
  for (const auto& entry : fs::directory_iterator(base_)) files.push_back(entry.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"config.json"});
}

}  // namespace
