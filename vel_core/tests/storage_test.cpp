// File storage: name cleaning, the folder storage (no way out of the root,
// no overwriting, whole files only) and the choice of storage by settings.
#include "vel_core/storage/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vel_core/storage/filesystem.h"

namespace {

namespace fs = std::filesystem;
namespace st = vel::core::storage;
using vel::core::Settings;

// `name` is prefix + "_" + seven letters or digits + suffix.
bool suffixed(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() != prefix.size() + 8 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  if (name[prefix.size()] != '_') return false;
  for (std::size_t i = prefix.size() + 1; i < prefix.size() + 8; ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

TEST(StorageNames, CleanNames) {
  const std::pair<const char*, const char*> accepted[] = {
      {"fotos/a.jpg", "fotos/a.jpg"},       {"fotos\\2026\\a.jpg", "fotos/2026/a.jpg"},
      {"./fotos//./a.jpg", "fotos/a.jpg"},  {"fotos/a.jpg/", "fotos/a.jpg"},
      {"año/foto 1.jpg", "año/foto 1.jpg"}, {"fotos/10:30.jpg", "fotos/10:30.jpg"},  // a colon that is no drive letter
  };
  for (const auto& [in, out] : accepted) EXPECT_EQ(st::clean_name(in), out) << in;
  const std::string refused[] = {"",
                                 "/",
                                 ".",
                                 "./",
                                 "/etc/passwd",
                                 "\\\\servidor\\c",
                                 "../a.jpg",
                                 "fotos/../../a.jpg",
                                 "fotos\\..\\a.jpg",
                                 "C:/Windows/a.jpg",
                                 "c:a.jpg",
                                 std::string("a\0b.jpg", 7)};
  for (const auto& in : refused) EXPECT_THROW(st::clean_name(in), st::SuspiciousFileOperation) << in;
}

class FileSystemStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("vel-storage-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "media";
    outside_ = base_ / "fuera";
    fs::create_directories(outside_);
    std::ofstream(outside_ / "secreto.txt") << "secreto";
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path base_, root_, outside_;
};

TEST_F(FileSystemStorageTest, SavesReadsAndRemovesUnderTheRoot) {
  st::FileSystemStorage storage(root_, "/media/");
  EXPECT_FALSE(storage.exists("ordenes/fotos/2026/03/a b.jpg"));
  const std::string name = storage.save("ordenes\\fotos/2026/03/a b.jpg", "JPEG");
  EXPECT_EQ(name, "ordenes/fotos/2026/03/a b.jpg");
  EXPECT_TRUE(fs::is_regular_file(root_ / name));
  EXPECT_EQ(storage.open(name), "JPEG");
  EXPECT_EQ(storage.size(name), 4u);
  EXPECT_EQ(storage.url(name), "/media/ordenes/fotos/2026/03/a%20b.jpg");
  for (const auto& entry : fs::recursive_directory_iterator(root_))
    EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".jpg") << entry.path();  // no .tmp left
  storage.remove(name);
  EXPECT_FALSE(storage.exists(name));
  EXPECT_NO_THROW(storage.remove(name));
  EXPECT_THROW(storage.open(name), st::FileNotFound);
  EXPECT_THROW(storage.size(name), st::FileNotFound);
}

TEST_F(FileSystemStorageTest, ATakenNameGetsARandomSuffixBeforeTheExtension) {
  st::FileSystemStorage storage(root_);
  const std::string first = storage.save("fotos/a.jpg", "uno");
  const std::string second = storage.save("fotos/a.jpg", "dos");
  EXPECT_EQ(first, "fotos/a.jpg");
  EXPECT_TRUE(suffixed(second, "fotos/a", ".jpg")) << second;
  EXPECT_EQ(storage.open(first), "uno");
  EXPECT_EQ(storage.open(second), "dos");
  // Without extension, and a dot file keeps its name as the stem.
  storage.save("LEEME", "1");
  EXPECT_TRUE(suffixed(storage.save("LEEME", "2"), "LEEME", ""));
  storage.save(".oculto", "1");
  EXPECT_TRUE(suffixed(storage.save(".oculto", "2"), ".oculto", ""));

  st::FileSystemStorage overwriting(root_, "/media/", true);
  EXPECT_EQ(overwriting.save("fotos/a.jpg", "tres"), "fotos/a.jpg");
  EXPECT_EQ(overwriting.open("fotos/a.jpg"), "tres");
}

TEST_F(FileSystemStorageTest, ANameTakenWhileSavingIsNotOverwritten) {
  // A storage whose existence test is always late: the name looks free but
  // another upload has just written it.
  struct Late : st::FileSystemStorage {
    using st::FileSystemStorage::FileSystemStorage;
    bool exists(std::string_view) const override { return false; }
  };
  Late storage(root_);
  EXPECT_EQ(storage.save("a.jpg", "primero"), "a.jpg");
  const std::string second = storage.save("a.jpg", "segundo");
  EXPECT_NE(second, "a.jpg");
  EXPECT_EQ(storage.open("a.jpg"), "primero");
  EXPECT_EQ(storage.open(second), "segundo");
}

TEST_F(FileSystemStorageTest, LongNamesAreShortenedInTheStem) {
  st::FileSystemStorage storage(root_);
  const std::string long_name = "fotos/" + std::string(40, 'n') + "ñ.jpg";  // 51 code points
  EXPECT_EQ(storage.save(long_name, "1", {}, 30), "fotos/" + std::string(20, 'n') + ".jpg");
  const std::string again = storage.save(long_name, "2", {}, 30);
  EXPECT_EQ(again.size(), 30u);
  EXPECT_TRUE(suffixed(again, "fotos/" + std::string(12, 'n'), ".jpg")) << again;
  EXPECT_THROW(storage.save("fotos/abc.jpg", "x", {}, 10), st::SuspiciousFileOperation);
}

TEST_F(FileSystemStorageTest, SymbolicLinksNeverLeadOutOfTheRoot) {
  st::FileSystemStorage storage(root_);
  storage.save("dentro.txt", "x");
  fs::create_directory_symlink(outside_, root_ / "enlace");
  fs::create_symlink(outside_ / "secreto.txt", root_ / "secreto.txt");
  EXPECT_FALSE(storage.exists("enlace/secreto.txt"));
  EXPECT_FALSE(storage.exists("secreto.txt"));
  EXPECT_THROW(storage.open("secreto.txt"), st::FileNotFound);
  EXPECT_THROW(storage.save("enlace/nuevo.txt", "x"), st::SuspiciousFileOperation);
  EXPECT_FALSE(fs::exists(outside_ / "nuevo.txt"));
  // Overwriting through a link to a file outside is refused too.
  st::FileSystemStorage overwriting(root_, "/media/", true);
  EXPECT_THROW(overwriting.save("secreto.txt", "cambiado"), st::SuspiciousFileOperation);
  std::string kept;
  std::getline(std::ifstream(outside_ / "secreto.txt"), kept);
  EXPECT_EQ(kept, "secreto");
  // Without overwriting, the link's name counts as taken.
  const std::string beside = storage.save("secreto.txt", "nuevo");
  EXPECT_NE(beside, "secreto.txt");
  EXPECT_EQ(storage.open(beside), "nuevo");
  EXPECT_THROW(storage.open("../fuera/secreto.txt"), st::SuspiciousFileOperation);
  storage.remove("secreto.txt");  // a link is not a file of the storage: nothing removed
  EXPECT_TRUE(fs::exists(outside_ / "secreto.txt"));
}

TEST_F(FileSystemStorageTest, AnEmptyRootHoldsNothing) {
  st::FileSystemStorage storage("");
  EXPECT_FALSE(storage.exists("a.jpg"));
  EXPECT_THROW(storage.open("a.jpg"), st::FileNotFound);
  EXPECT_THROW(storage.save("a.jpg", "x"), st::StorageError);
}

TEST(StorageSettings, TheDefaultStorageFollowsTheSettings) {
  const fs::path root = fs::temp_directory_path() / ("vel-storage-settings-" + std::to_string(::getpid()));
  {
    vel::core::ScopedSettings s(Settings({{"MEDIA_ROOT", root.string()}, {"MEDIA_URL", "/media/"}}));
    auto first = st::default_storage();
    EXPECT_EQ(first, st::default_storage());  // one shared instance
    auto* fsys = dynamic_cast<st::FileSystemStorage*>(first.get());
    ASSERT_NE(fsys, nullptr);
    EXPECT_EQ(fsys->root(), root);
    EXPECT_EQ(dynamic_cast<st::SigningStorage*>(first.get()), nullptr);  // a folder signs nothing
  }
  {
    vel::core::ScopedSettings s(Settings(nlohmann::json::object({{"DEFAULT_FILE_STORAGE", "prueba.Otra"}})));
    EXPECT_THROW(st::default_storage(), vel::core::ImproperlyConfigured);
    st::register_storage("prueba.Otra", [](const Settings&) { return std::make_shared<st::FileSystemStorage>("x"); });
    auto other = st::default_storage();
    EXPECT_EQ(dynamic_cast<st::FileSystemStorage*>(other.get())->root(), fs::path("x"));
  }
}

}  // namespace
