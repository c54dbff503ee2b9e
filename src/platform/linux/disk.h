#pragma once
// Volumes on Linux: the mount table (/proc/self/mountinfo), the file systems that need a block
// device (/proc/filesystems) and the per-device I/O counters (/proc/diskstats). The parsers are
// pure functions over the files' text; a malformed line is skipped.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stats.h"

namespace zelqora::platform::procfs {

struct MountEntry {
  uint32_t major = 0, minor = 0;
  std::string mountpoint;  // octal escapes (\040 for a blank) decoded
  std::string fstype;
  std::string source;
};

// Every line of /proc/PID/mountinfo, in file order.
std::vector<MountEntry> ParseMountinfo(std::string_view text);

// The file-system types of /proc/filesystems that are not marked "nodev", i.e. that are backed
// by a block device.
std::set<std::string, std::less<>> ParseBlockFilesystems(std::string_view text);

// The device-backed partitions of a mount table: a block file-system type and a real source
// (not "none"). Names are made valid UTF-8.
std::vector<Partition> DevicePartitions(const std::vector<MountEntry>& mounts,
                                        const std::set<std::string, std::less<>>& block_fs);

// /proc/diskstats keyed by device name; bytes are sectors × 512. Lines with fewer than the 14
// fields every kernel since 2.6 writes, or with fields that are not numbers, are skipped.
std::map<std::string, DiskIOCounters> ParseDiskstats(std::string_view text);

// The mount point as the kernel spells it, for one whose bytes were made valid UTF-8 on the way
// out (so statvfs can still reach it): the first mount in `mounts` whose UTF-8 form is `shown`.
std::optional<std::string> RawMountpoint(const std::vector<MountEntry>& mounts,
                                         std::string_view shown);

// The DEVNAME of a /sys/dev/block/MAJ:MIN/uevent text, empty when absent.
std::string ParseUeventDevname(std::string_view text);

}  // namespace zelqora::platform::procfs
