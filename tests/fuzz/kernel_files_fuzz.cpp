// libFuzzer target: any bytes as one of the kernel files the disk, network and process readers
// parse (mount table, file-system list, disk and network counters, per-process stat, interface
// flags) are taken apart without crashing, and every name that comes out is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "platform/linux/disk.h"
#include "platform/linux/net.h"
#include "platform/linux/process.h"

namespace procfs = zelqora::platform::procfs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto check = [](std::string_view s) {
    if (!zelqora::base::IsValidUTF8(s)) std::abort();
  };

  auto mounts = procfs::ParseMountinfo(text);
  auto fs = procfs::ParseBlockFilesystems(text);
  for (const auto& m : mounts) fs.insert(m.fstype);
  for (const auto& p : procfs::DevicePartitions(mounts, fs)) {
    check(p.device);
    check(p.mountpoint);
    check(p.fstype);
    if (!procfs::RawMountpoint(mounts, p.mountpoint)) std::abort();
  }
  for (const auto& [name, c] : procfs::ParseDiskstats(text)) check(name);
  for (const auto& c : procfs::ParseNetDev(text)) check(c.name);
  std::vector<std::string> words;
  procfs::ParseIfFlags(text, &words);
  if (auto st = procfs::ParseProcPIDStat(text)) {
    procfs::ExtendComm(st->comm, text);
    procfs::WholeLifeCPUPercent(st->utime, st->stime, st->starttime, 100, 1e6);
  }
  procfs::ParseUeventDevname(text);
  return 0;
}
