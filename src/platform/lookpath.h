#pragma once
// Finding a command on the executable search path, the way the shell resolves a bare name, but
// never from the current folder: empty and relative entries of PATH are skipped, so a file
// planted in whatever folder the agent happens to run from is never picked up.
//
// The search is a pure function of its inputs so the Windows rules (";"-separated PATH, quoted
// entries, PATHEXT extensions, drive-letter paths) are tested on every platform.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelqora::platform {

struct PathSearch {
  std::string path_env;  // the PATH value
  bool windows = false;  // Windows separators, absolute-path rules and extensions
  std::string pathext;   // PATHEXT on Windows; empty means ".com;.exe;.bat;.cmd"
  // Whether a full path names a file that can be run (regular file; on POSIX with an execute
  // bit).
  std::function<bool(const std::string&)> is_executable;
};

// The first match for `name` along the search path, or nullopt.
std::optional<std::string> SearchPath(std::string_view name, const PathSearch& search);

// Whether `p` is absolute by the rules of the chosen platform.
bool IsAbsPath(std::string_view p, bool windows);

// The host's own rules and PATH.
PathSearch HostPathSearch();
std::optional<std::string> LookPath(std::string_view name);

// Whether `p` exists and is not a directory (following symbolic links).
bool IsFileNotDir(const std::string& p);

}  // namespace zelqora::platform
