// Volumes on Linux: partitions from the mount table, capacity from statvfs, throughput counters
// from /proc/diskstats.
#include "platform/linux/disk.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "platform/linux/procfs.h"

namespace zelqora::platform {

namespace procfs {

namespace {

// The kernel writes blanks, tabs, line feeds and backslashes in mount table fields as \ooo.
std::string Unescape(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      if (v < 256) {
        out += static_cast<char>(v);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ParseMountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  ForEachLine(text, [&](std::string_view line) {
    // id parent major:minor root mountpoint options [optional fields...] - fstype source super
    std::string_view f[32];
    size_t n = 0;
    SplitFields(line, f, std::size(f), &n);
    if (n < 10) return;
    size_t dash = 6;
    while (dash < n && f[dash] != "-") ++dash;
    if (dash + 2 >= n) return;
    MountEntry m;
    std::string_view dev = f[2];
    size_t colon = dev.find(':');
    if (colon == std::string_view::npos || !ParseNumber(dev.substr(0, colon), m.major) ||
        !ParseNumber(dev.substr(colon + 1), m.minor)) {
      return;
    }
    m.mountpoint = Unescape(f[4]);
    m.fstype = Unescape(f[dash + 1]);
    m.source = Unescape(f[dash + 2]);
    out.push_back(std::move(m));
  });
  return out;
}

std::set<std::string, std::less<>> ParseBlockFilesystems(std::string_view text) {
  std::set<std::string, std::less<>> out;
  ForEachLine(text, [&](std::string_view line) {
    std::string_view f[3];
    size_t n = 0;
    SplitFields(line, f, std::size(f), &n);
    if (n == 1 && f[0] != "nodev") out.emplace(f[0]);
  });
  return out;
}

std::vector<Partition> DevicePartitions(const std::vector<MountEntry>& mounts,
                                        const std::set<std::string, std::less<>>& block_fs) {
  std::vector<Partition> out;
  for (const auto& m : mounts) {
    if (m.source == "none" || m.source.empty() || !block_fs.contains(m.fstype)) continue;
    out.push_back(Partition{base::ToValidUTF8(m.source), base::ToValidUTF8(m.mountpoint),
                            base::ToValidUTF8(m.fstype)});
  }
  return out;
}

std::map<std::string, DiskIOCounters> ParseDiskstats(std::string_view text) {
  std::map<std::string, DiskIOCounters> out;
  ForEachLine(text, [&](std::string_view line) {
    // major minor name reads merged sectors ms writes merged sectors ms inflight ms weighted ...
    std::string_view f[14];
    size_t n = 0;
    SplitFields(line, f, std::size(f), &n);
    if (n < 14) return;
    uint64_t v[11];
    for (size_t i = 0; i < 11; ++i) {
      if (!ParseNumber(f[3 + i], v[i])) return;
    }
    DiskIOCounters c;
    c.read_count = v[0];
    c.read_bytes = v[2] * 512;
    c.write_count = v[4];
    c.write_bytes = v[6] * 512;
    out[base::ToValidUTF8(f[2])] = c;
  });
  return out;
}

std::optional<std::string> RawMountpoint(const std::vector<MountEntry>& mounts,
                                         std::string_view shown) {
  for (const auto& m : mounts) {
    if (base::ToValidUTF8(m.mountpoint) == shown) return m.mountpoint;
  }
  return std::nullopt;
}

std::string ParseUeventDevname(std::string_view text) {
  std::string out;
  ForEachLine(text, [&](std::string_view line) {
    constexpr std::string_view kKey = "DEVNAME=";
    if (out.empty() && line.substr(0, kKey.size()) == kKey) out = line.substr(kKey.size());
  });
  return out;
}

}  // namespace procfs

PartitionList Partitions() {
  PartitionList list;
  auto mountinfo = procfs::ReadProcFile("/proc/self/mountinfo");
  if (!mountinfo.ok()) {
    list.err = base::Wrap("read /proc/self/mountinfo", mountinfo.error());
    return list;
  }
  auto filesystems = procfs::ReadProcFile("/proc/filesystems");
  if (!filesystems.ok()) {
    list.err = base::Wrap("read /proc/filesystems", filesystems.error());
    return list;
  }
  auto mounts = procfs::ParseMountinfo(*mountinfo);
  // The root file system may be listed under the alias /dev/root; the kernel's name for the
  // device (from its major:minor) is what /proc/diskstats and df show.
  for (auto& m : mounts) {
    if (m.source != "/dev/root") continue;
    auto uevent =
        procfs::ReadProcFile(fmt::format("/sys/dev/block/{}:{}/uevent", m.major, m.minor).c_str());
    if (!uevent.ok()) continue;
    if (std::string name = procfs::ParseUeventDevname(*uevent); !name.empty()) {
      m.source = "/dev/" + name;
    }
  }
  list.partitions = procfs::DevicePartitions(mounts, procfs::ParseBlockFilesystems(*filesystems));
  return list;
}

base::Result<DiskUsage> Usage(const std::string& mountpoint) {
  struct statvfs vfs {};
  if (::statvfs(mountpoint.c_str(), &vfs) != 0) {
    int e = errno;
    // Partitions() hands out mount points as valid UTF-8; one whose real name is not has to be
    // found again in the mount table under the bytes the kernel knows.
    bool retried = false;
    if (mountpoint.find("\xEF\xBF\xBD") != std::string::npos) {
      if (auto text = procfs::ReadProcFile("/proc/self/mountinfo"); text.ok()) {
        auto raw = procfs::RawMountpoint(procfs::ParseMountinfo(*text), mountpoint);
        retried = raw && *raw != mountpoint && ::statvfs(raw->c_str(), &vfs) == 0;
      }
    }
    if (!retried) {
      return base::Wrap("statvfs " + base::Quote(mountpoint), base::Error::FromErrno(e));
    }
  }
  uint64_t frsize = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  DiskUsage u;
  u.total = static_cast<uint64_t>(vfs.f_blocks) * frsize;
  uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * frsize;
  u.used =
      vfs.f_blocks >= vfs.f_bfree ? static_cast<uint64_t>(vfs.f_blocks - vfs.f_bfree) * frsize : 0;
  // Like df: the share of what ordinary users can have (used plus available), so blocks reserved
  // for root do not hide a full disk.
  uint64_t usable = u.used + avail;
  u.used_percent =
      usable > 0 ? static_cast<double>(u.used) / static_cast<double>(usable) * 100.0 : 0;
  return u;
}

base::Result<std::map<std::string, DiskIOCounters>> DiskIO() {
  auto text = procfs::ReadProcFile("/proc/diskstats");
  if (!text.ok()) return base::Wrap("read /proc/diskstats", text.error());
  return procfs::ParseDiskstats(*text);
}

}  // namespace zelqora::platform
