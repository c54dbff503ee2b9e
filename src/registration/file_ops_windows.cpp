// Windows bindings of the state file's operations, on the Windows file layer. Mode bits mean
// nothing on Windows: the temporary file is created with an access list that admits only this
// account, SYSTEM and Administrators, and the rename carries that list into place.

#include <random>

#include "platform/windows/files.h"
#include "platform/windows/winerror.h"
#include "registration/file_ops.h"

namespace zelqora::registration {
namespace {

constexpr uint32_t kErrorFileExists = 80;  // ERROR_FILE_EXISTS

base::Result<TempFile> DefaultCreateTemp(const std::string& dir) {
  static thread_local std::mt19937 rng(std::random_device{}());
  std::string prefix = dir.empty() ? std::string(".") : dir;
  if (prefix.back() != '/' && prefix.back() != '\\') prefix += '\\';
  base::Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = prefix + ".state-" + std::to_string(rng()) + ".tmp";
    auto h = platform::CreateOwnerOnly(path);
    if (h) return TempFile{*h, path};
    last = h.error();
    if (platform::WinErrorCodeOf(last) != kErrorFileExists) return last;
  }
  return last;
}

// The access list was set when the file was created; nothing is left to change.
base::Error DefaultChmodTemp(StateFileHandle) { return {}; }

// MoveFileEx with write-through has already put the rename on disk; Windows has no call that
// flushes a folder.
base::Error DefaultSyncDir(const std::string&) { return {}; }

}  // namespace

std::function<base::Result<TempFile>(const std::string&)> create_temp = DefaultCreateTemp;
std::function<base::Error(StateFileHandle, std::string_view)> write_temp = platform::WriteAll;
std::function<base::Error(StateFileHandle)> chmod_temp = DefaultChmodTemp;
std::function<base::Error(StateFileHandle)> sync_temp = platform::Sync;
std::function<base::Error(StateFileHandle)> close_temp = platform::Close;
std::function<base::Error(const std::string&, const std::string&)> rename_file =
    platform::AtomicReplace;
std::function<base::Error(const std::string&)> remove_file = platform::RemoveFile;
std::function<base::Error(const std::string&)> sync_dir = DefaultSyncDir;

void ResetFileOps() {
  create_temp = DefaultCreateTemp;
  write_temp = platform::WriteAll;
  chmod_temp = DefaultChmodTemp;
  sync_temp = platform::Sync;
  close_temp = platform::Close;
  rename_file = platform::AtomicReplace;
  remove_file = platform::RemoveFile;
  sync_dir = DefaultSyncDir;
}

}  // namespace zelqora::registration
