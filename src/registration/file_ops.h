#pragma once
// The file operations of State::Save, each a replaceable function so that tests can make one
// fail and another platform can bind its own (Windows replaces a file atomically with
// MoveFileEx and expresses owner-only access with an ACL). The defaults are the POSIX calls.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::registration {

#ifdef _WIN32
using StateFileHandle = void*;
#else
using StateFileHandle = int;
#endif

struct TempFile {
  StateFileHandle handle;
  std::string path;
};

// Creates a new file that did not exist before in `dir`, named ".state-<random decimal>.tmp",
// readable and writable by the owner only.
extern std::function<base::Result<TempFile>(const std::string& dir)> create_temp;
extern std::function<base::Error(StateFileHandle, std::string_view data)> write_temp;
// Sets mode 0600 (owner read and write only).
extern std::function<base::Error(StateFileHandle)> chmod_temp;
// Flushes the file's bytes to stable storage.
extern std::function<base::Error(StateFileHandle)> sync_temp;
extern std::function<base::Error(StateFileHandle)> close_temp;
// Puts `from` in the place of `to` in one step, replacing it.
extern std::function<base::Error(const std::string& from, const std::string& to)> rename_file;
extern std::function<base::Error(const std::string& path)> remove_file;
// Flushes a folder's entries (the rename) to stable storage.
extern std::function<base::Error(const std::string& dir)> sync_dir;

// Restores every operation above to its default (for tests).
void ResetFileOps();

}  // namespace zelqora::registration
