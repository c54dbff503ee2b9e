// Volumes on Windows: drive letters from GetLogicalDriveStringsW, capacity from
// GetDiskFreeSpaceExW, throughput counters from IOCTL_DISK_PERFORMANCE on the volume device.
#include "platform/windows/disk.h"

#include <windows.h>
// after windows.h
#include <winioctl.h>

#include "platform/stats.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {

namespace windows {

std::vector<std::wstring> SplitDriveStrings(std::wstring_view buf) {
  std::vector<std::wstring> out;
  while (!buf.empty() && buf.front() != L'\0') {
    size_t end = buf.find(L'\0');
    out.emplace_back(buf.substr(0, end));
    if (end == std::wstring_view::npos) break;
    buf.remove_prefix(end + 1);
  }
  return out;
}

std::string VolumeName(std::wstring_view root) {
  while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.remove_suffix(1);
  return Narrow(root);
}

std::wstring VolumeRoot(std::string_view mount) {
  std::wstring root = Widen(mount);
  if (root.empty() || (root.back() != L'\\' && root.back() != L'/')) root += L'\\';
  return root;
}

namespace {

// Keeps a drive without media (an empty card reader or DVD drive) from raising the system's
// "insert a disk" dialog while its volume is queried.
class QuietDriveErrors {
 public:
  QuietDriveErrors() { SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
  ~QuietDriveErrors() { SetThreadErrorMode(old_, nullptr); }

 private:
  DWORD old_ = 0;
};

base::Result<std::vector<std::wstring>> DriveRoots() {
  DWORD n = GetLogicalDriveStringsW(0, nullptr);
  if (n == 0) return LastWinError();
  std::wstring buf(n + 1, L'\0');
  n = GetLogicalDriveStringsW(static_cast<DWORD>(buf.size()), buf.data());
  if (n == 0) return LastWinError();
  return SplitDriveStrings(std::wstring_view(buf.data(), n));
}

}  // namespace

}  // namespace windows

// Local drives only: fixed disks, and removable and optical drives that hold a medium. Network
// drives and RAM disks are not backed by a disk of this machine, the same way network and
// memory file systems are left out elsewhere.
PartitionList Partitions() {
  PartitionList out;
  auto roots = windows::DriveRoots();
  if (!roots) {
    out.err = roots.error();
    return out;
  }
  windows::QuietDriveErrors quiet;
  for (const auto& root : *roots) {
    UINT type = GetDriveTypeW(root.c_str());
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE && type != DRIVE_CDROM) continue;
    wchar_t fs[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs,
                               MAX_PATH + 1)) {
      // An empty removable or optical drive has nothing to report; a fixed disk whose file
      // system cannot be named is still a disk.
      if (type != DRIVE_FIXED) continue;
      fs[0] = L'\0';
    }
    std::string name = windows::VolumeName(root);
    out.partitions.push_back({name, name, NarrowZ(fs, MAX_PATH + 1)});
  }
  return out;
}

base::Result<DiskUsage> Usage(const std::string& mountpoint) {
  std::wstring root = windows::VolumeRoot(mountpoint);
  ULARGE_INTEGER avail_to_caller, total, total_free;
  windows::QuietDriveErrors quiet;
  if (!GetDiskFreeSpaceExW(root.c_str(), &avail_to_caller, &total, &total_free)) {
    return LastWinError();
  }
  DiskUsage u;
  u.total = total.QuadPart;
  u.used = total.QuadPart > total_free.QuadPart ? total.QuadPart - total_free.QuadPart : 0;
  u.used_percent =
      u.total > 0 ? static_cast<double>(u.used) / static_cast<double>(u.total) * 100 : 0;
  return u;
}

// Counters of every fixed drive, keyed like the partitions ("C:"). A drive whose counters cannot
// be read is left out; the call fails only when no drive could be read at all.
base::Result<std::map<std::string, DiskIOCounters>> DiskIO() {
  auto roots = windows::DriveRoots();
  if (!roots) return roots.error();
  std::map<std::string, DiskIOCounters> out;
  base::Error last_err;
  for (const auto& root : *roots) {
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
    std::string name = windows::VolumeName(root);
    std::wstring device = L"\\\\.\\" + Widen(name);
    // No access rights are needed for the performance query, so an unprivileged account can
    // read the counters too.
    windows::UniqueHandle h(CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h) {
      last_err = LastWinError();
      continue;
    }
    DISK_PERFORMANCE perf{};
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h.get(), IOCTL_DISK_PERFORMANCE, nullptr, 0, &perf, sizeof perf, &got,
                              nullptr);
    if (!ok) last_err = LastWinError();
    h.reset();
    if (!ok) continue;
    DiskIOCounters c;
    c.read_bytes = static_cast<uint64_t>(perf.BytesRead.QuadPart);
    c.write_bytes = static_cast<uint64_t>(perf.BytesWritten.QuadPart);
    c.read_count = perf.ReadCount;
    c.write_count = perf.WriteCount;
    out.emplace(std::move(name), c);
  }
  if (out.empty() && last_err) return last_err;
  return out;
}

}  // namespace zelqora::platform
