#pragma once
// The agent's fixed data locations, all under the data root. On Windows the root is
// %ProgramData%\Zelqora (C:\ProgramData\Zelqora when the variable is unset or empty). Other
// systems use $ProgramData/Zelqora when ProgramData is set, else /var/lib/zelqora.
//
// WindowsJoin and the other pure helpers work the same on every platform so that the Windows
// rules are tested everywhere.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelqora::platform {

// Joins elements with single backslashes and cleans the result: repeated separators collapse,
// "." drops, ".." cancels the element before it, no trailing separator. Both slash kinds count
// as separators on input. Empty elements are skipped.
std::string WindowsJoin(const std::vector<std::string>& elems);

// Joins with the host platform's rules (WindowsJoin on Windows, '/'-cleaning elsewhere).
std::string Join(const std::vector<std::string>& elems);

// The folder part of `path` as it is written, not cleaned: what comes before the last separator
// ('/', and '\\' as well on Windows); "." when there is none, and the root for a name right
// under it.
std::string DirOf(const std::string& path);

// The machine-wide folder that holds the data root: $ProgramData when set and not empty, else
// C:\ProgramData on Windows and /var/lib elsewhere.
std::string ProgramData();
std::string DataRoot();
std::string DefaultConfigPath();
std::string DefaultTokenPath();
std::string DefaultStatePath();
std::string DefaultWALDir();
std::string DefaultLogPath();

// Reads an environment variable as UTF-8 (platform/environment.h); empty when unset or when
// its value cannot be converted.
std::string Getenv(const char* name);

// Whether the variables the locations above come from can be read: a ProgramData value that
// is not text would otherwise fall back to the default root without a word. The entry point
// checks this before it uses any location.
base::Error CheckPathEnvironment();

}  // namespace zelqora::platform
