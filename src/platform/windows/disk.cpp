// Volumes on Windows: drive letters from GetLogicalDriveStringsW and volumes mounted in folders
// from the volume list, capacity from GetDiskSpaceInformationW (GetDiskFreeSpaceExW where that
// is missing), throughput counters from IOCTL_DISK_PERFORMANCE on the volume device.
#include "platform/windows/disk.h"

#include <windows.h>
// after windows.h
#include <winioctl.h>

#include <algorithm>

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

base::Result<std::wstring> ReadSizedList(
    const std::function<uint32_t(uint32_t size, wchar_t* buf)>& query) {
  uint32_t need = query(0, nullptr);
  if (need == 0) return LastWinError();
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::wstring buf(static_cast<size_t>(need) + 1, L'\0');
    uint32_t n = query(static_cast<uint32_t>(buf.size()), buf.data());
    if (n == 0) return LastWinError();
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    need = n;  // the list grew since the size was asked
  }
  return WinError(ERROR_INSUFFICIENT_BUFFER);
}

std::vector<FolderMount> FolderMounts(const std::vector<VolumeMounts>& volumes) {
  auto is_drive_root = [](const std::wstring& p) {
    return p.size() <= 3 && p.size() >= 2 && p[1] == L':';
  };
  std::vector<FolderMount> out;
  for (const auto& v : volumes) {
    if (v.paths.empty()) continue;
    if (std::any_of(v.paths.begin(), v.paths.end(), is_drive_root)) continue;
    std::wstring device = v.volume;
    while (!device.empty() && device.back() == L'\\') device.pop_back();
    out.push_back({v.paths.front(), device});
  }
  return out;
}

// The layout of DISK_SPACE_INFORMATION: eleven 64-bit counts, then two 32-bit sizes.
static_assert(sizeof(DiskSpaceInformation) == 11 * 8 + 2 * 4);

DiskUsage UsageFromSpaceInformation(const DiskSpaceInformation& s) {
  const uint64_t unit = uint64_t{s.sectors_per_allocation_unit} * s.bytes_per_sector;
  DiskUsage u;
  u.total = s.actual_total_allocation_units * unit;
  const uint64_t free = s.actual_available_allocation_units * unit;
  u.used = u.total > free ? u.total - free : 0;
  u.used_percent =
      u.total > 0 ? static_cast<double>(u.used) / static_cast<double>(u.total) * 100 : 0;
  return u;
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
  auto list = ReadSizedList([](uint32_t size, wchar_t* buf) {
    return static_cast<uint32_t>(GetLogicalDriveStringsW(size, buf));
  });
  if (!list) return list.error();
  return SplitDriveStrings(*list);
}

// Every volume of the machine with the folders it is mounted at. Empty when the volume list
// cannot be read (the drive letters still are).
std::vector<VolumeMounts> Volumes() {
  std::vector<VolumeMounts> out;
  wchar_t name[MAX_PATH + 1];
  HANDLE find = FindFirstVolumeW(name, MAX_PATH + 1);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    VolumeMounts v{name, {}};
    auto paths = ReadSizedList([&](uint32_t size, wchar_t* buf) -> uint32_t {
      DWORD need = 0;
      wchar_t probe[2];
      // The call states the size needed (with the final NULs) when the buffer is too small, and
      // what it copied (the same way) when not; the NULs end the list for SplitDriveStrings.
      if (GetVolumePathNamesForVolumeNameW(name, size ? buf : probe, size ? size : 2, &need)) {
        return std::max<uint32_t>(need, 1);
      }
      return GetLastError() == ERROR_MORE_DATA ? need : 0;
    });
    if (paths) v.paths = SplitDriveStrings(*paths);
    out.push_back(std::move(v));
  } while (FindNextVolumeW(find, name, MAX_PATH + 1));
  FindVolumeClose(find);
  return out;
}

// What the volume figures are read from: each drive letter's root and "\\.\X:" device, then
// each volume mounted only in a folder with its volume device.
struct Mount {
  std::wstring root, device;
};

base::Result<std::vector<Mount>> Mounts() {
  auto roots = DriveRoots();
  if (!roots) return roots.error();
  std::vector<Mount> out;
  for (const auto& root : *roots) out.push_back({root, L"\\\\.\\" + Widen(VolumeName(root))});
  for (auto& f : FolderMounts(Volumes())) out.push_back({f.root, f.device});
  return out;
}

}  // namespace

}  // namespace windows

// Local drives only: fixed disks, and removable and optical drives that hold a medium. Network
// drives and RAM disks are not backed by a disk of this machine, the same way network and
// memory file systems are left out elsewhere.
PartitionList Partitions() {
  PartitionList out;
  auto mounts = windows::Mounts();
  if (!mounts) {
    out.err = mounts.error();
    return out;
  }
  windows::QuietDriveErrors quiet;
  for (const auto& [root, device] : *mounts) {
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
  windows::QuietDriveErrors quiet;
  // The volume's own figures; GetDiskFreeSpaceExW's total is what the caller's quota allows.
  using SpaceFn = HRESULT(WINAPI*)(const wchar_t*, windows::DiskSpaceInformation*);
  static const auto space_fn = reinterpret_cast<SpaceFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetDiskSpaceInformationW")));
  if (space_fn) {
    windows::DiskSpaceInformation s{};
    if (SUCCEEDED(space_fn(root.c_str(), &s))) return windows::UsageFromSpaceInformation(s);
  }
  // Before Windows 10 1809 (and under Wine): the free space is the volume's, the total the
  // caller's, which equals the volume's unless a disk quota limits this account.
  ULARGE_INTEGER avail_to_caller, total, total_free;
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

// Counters of every fixed volume, keyed like the partitions ("C:", "C:\mnt\data"). A drive whose
// counters cannot be read is left out; the call fails only when no drive could be read at all.
base::Result<std::map<std::string, DiskIOCounters>> DiskIO() {
  auto mounts = windows::Mounts();
  if (!mounts) return mounts.error();
  std::map<std::string, DiskIOCounters> out;
  base::Error last_err;
  for (const auto& [root, device] : *mounts) {
    if (GetDriveTypeW(root.c_str()) != DRIVE_FIXED) continue;
    std::string name = windows::VolumeName(root);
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
