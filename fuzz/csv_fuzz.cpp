// libFuzzer harness: see fuzz/objetivos.h.
#include "fuzz/objetivos.h"

// Passes the input bytes, uncopied, to the CSV readers; an escaping exception counts as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vel::fuzz::csv(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
