#pragma once
// Pure pieces of the Win32 volume figures.

#include <string>
#include <string_view>
#include <vector>

namespace zelqora::platform::windows {

// The drive roots in a GetLogicalDriveStringsW buffer ("C:\", "D:\", ... each NUL-terminated,
// the list ended by an empty string).
std::vector<std::wstring> SplitDriveStrings(std::wstring_view buf);

// "C:\" -> "C:": the form volumes are named by, for capacity and I/O counters alike.
std::string VolumeName(std::wstring_view root);

// The root folder of a volume named "C:" (or given as "C:\"), which the space query needs: a
// bare "C:" would mean the current folder on that drive.
std::wstring VolumeRoot(std::string_view mount);

}  // namespace zelqora::platform::windows
