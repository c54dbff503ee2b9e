#pragma once
// Pure pieces of the Win32 volume figures.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/stats.h"

namespace zelqora::platform::windows {

// The drive roots in a GetLogicalDriveStringsW buffer ("C:\", "D:\", ... each NUL-terminated,
// the list ended by an empty string).
std::vector<std::wstring> SplitDriveStrings(std::wstring_view buf);

// "C:\" -> "C:": the form volumes are named by, for capacity and I/O counters alike. A volume
// mounted in a folder is named by the folder ("C:\mnt\data\" -> "C:\mnt\data").
std::string VolumeName(std::wstring_view root);

// The root folder of a volume named "C:" (or given as "C:\"), which the space query needs: a
// bare "C:" would mean the current folder on that drive.
std::wstring VolumeRoot(std::string_view mount);

// Reads a list whose length the system states, as GetLogicalDriveStringsW does: `query(size,
// buf)` returns the units written without the last NUL, a number above `size` when the buffer
// is too small (the size needed), or 0 on failure (with the error in GetLastError). Asks again
// with a bigger buffer while the list keeps growing between calls, a few times at most.
base::Result<std::wstring> ReadSizedList(
    const std::function<uint32_t(uint32_t size, wchar_t* buf)>& query);

// A volume ("\\?\Volume{...}\") and the folders it is mounted at ("D:\", "C:\mnt\data\").
struct VolumeMounts {
  std::wstring volume;
  std::vector<std::wstring> paths;
};

// A volume that has no drive letter, by the folder it is reported under.
struct FolderMount {
  std::wstring root;    // "C:\mnt\data\"
  std::wstring device;  // "\\?\Volume{...}", the volume without its trailing backslash
};

// The volumes that have no drive letter but are mounted in a folder, each once, by its first
// folder. Volumes with a letter are listed by the letter already; unmounted ones not at all.
std::vector<FolderMount> FolderMounts(const std::vector<VolumeMounts>& volumes);

// The answer of GetDiskSpaceInformationW (DISK_SPACE_INFORMATION, Windows 10 1809 and later),
// declared here because MinGW's headers lack it.
struct DiskSpaceInformation {
  uint64_t actual_total_allocation_units;
  uint64_t actual_available_allocation_units;
  uint64_t actual_pool_unavailable_allocation_units;
  uint64_t caller_total_allocation_units;
  uint64_t caller_available_allocation_units;
  uint64_t caller_pool_unavailable_allocation_units;
  uint64_t used_allocation_units;
  uint64_t total_reserved_allocation_units;
  uint64_t volume_storage_reserve_allocation_units;
  uint64_t available_committed_allocation_units;
  uint64_t pool_available_allocation_units;
  uint32_t sectors_per_allocation_unit;
  uint32_t bytes_per_sector;
};

// The volume's own size and use. The caller's figures are cut down by a disk quota and describe
// the account, not the volume, so they are not used.
DiskUsage UsageFromSpaceInformation(const DiskSpaceInformation& s);

}  // namespace zelqora::platform::windows
