// libFuzzer target: any bytes as a log file must replay without crashing, return only records
// that lie inside the file, and open (cutting a torn tail) to a file that replays the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "wal/wal.h"

namespace {

// Never destroyed, so the exit hook that removes the folder can still read it.
const std::string& FuzzDir() {
  static const std::string* dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wal-fuzz-XXXXXX").string();
    auto* made = new std::string(::mkdtemp(tmpl.data()));
    std::atexit([] { std::filesystem::remove_all(FuzzDir()); });
    return made;
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = FuzzDir() + "/metrics.wal";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto w = zelqora::wal::New(FuzzDir(), 0);
  if (!w.ok()) std::abort();
  auto recs = (*w)->Replay();
  if (!recs.ok()) std::abort();
  size_t total = 0;
  for (const auto& r : *recs) total += 4 + r.size();
  if (total > size) std::abort();
  // Opening cut the file back to exactly the complete records.
  if (static_cast<size_t>((*w)->SizeBytes()) != total) std::abort();
  (*w)->Close();
  return 0;
}
