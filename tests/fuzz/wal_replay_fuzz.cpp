// libFuzzer target: any bytes as a log file, with any head file, must open (cutting a torn tail)
// and replay without crashing, return only records that lie inside the file and none empty, and
// settle every record it returned down to an empty file.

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
  // The first 8 bytes are the head file, the rest the log.
  const size_t head = size < 8 ? size : 8;
  {
    std::ofstream out(path + ".head", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(head));
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + head), static_cast<std::streamsize>(size - head));
  }
  auto w = zelqora::wal::New(FuzzDir(), 0);
  if (!w.ok()) std::abort();
  auto recs = (*w)->ReadFrom(0, SIZE_MAX);
  if (!recs.ok()) std::abort();
  size_t total = 0;
  for (const auto& r : *recs) {
    if (r.data.empty()) std::abort();  // a zero length ends the file's valid part
    total += 4 + r.data.size();
  }
  if (total > size - head) std::abort();
  if (static_cast<size_t>((*w)->PendingBytes()) != total) std::abort();
  for (const auto& r : *recs) {
    if ((*w)->Settle(r.pos)) std::abort();
  }
  if ((*w)->SizeBytes() != 0) std::abort();
  if ((*w)->Close()) std::abort();
  return 0;
}
