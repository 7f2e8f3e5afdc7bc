// Replays the committed fuzz corpus (fuzz/corpus/<target>/: the seeds and
// every input that once found a fault) through the fuzz targets' entry
// points, so a fault that was fixed stays fixed in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/objetivos.h"
#include "vel_core/staticfiles/files.h"

namespace {

namespace fs = std::filesystem;

template <class F>
void reproducir(const char* objetivo, F&& entrada) {
  const fs::path carpeta = vel::core::staticfiles::source_root() / "fuzz" / "corpus" / objetivo;
  ASSERT_TRUE(fs::is_directory(carpeta)) << carpeta;
  int n = 0;
  for (const auto& e : fs::directory_iterator(carpeta)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    SCOPED_TRACE(e.path().filename().string());
    EXPECT_NO_THROW(entrada(bytes));
    ++n;
  }
  EXPECT_GT(n, 0);
}

TEST(FuzzCorpus, CsvReader) { reproducir("csv", vel::fuzz::csv); }
TEST(FuzzCorpus, XlsxReader) { reproducir("xlsx", vel::fuzz::xlsx); }
TEST(FuzzCorpus, MultipartParser) { reproducir("multipart", vel::fuzz::multipart); }

}  // namespace
