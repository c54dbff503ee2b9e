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

base::Result<TempFile> defaultCreateTemp(const std::string& dir) {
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
base::Error defaultChmodTemp(StateFileHandle) { return {}; }

// MoveFileEx with write-through has already put the rename on disk; Windows has no call that
// flushes a folder.
base::Error defaultSyncDir(const std::string&) { return {}; }

}  // namespace

std::function<base::Result<TempFile>(const std::string&)> createTemp = defaultCreateTemp;
std::function<base::Error(StateFileHandle, std::string_view)> writeTemp = platform::WriteAll;
std::function<base::Error(StateFileHandle)> chmodTemp = defaultChmodTemp;
std::function<base::Error(StateFileHandle)> syncTemp = platform::Sync;
std::function<base::Error(StateFileHandle)> closeTemp = platform::Close;
std::function<base::Error(const std::string&, const std::string&)> renameFile =
    platform::AtomicReplace;
std::function<base::Error(const std::string&)> removeFile = platform::RemoveFile;
std::function<base::Error(const std::string&)> syncDir = defaultSyncDir;

void ResetFileOps() {
  createTemp = defaultCreateTemp;
  writeTemp = platform::WriteAll;
  chmodTemp = defaultChmodTemp;
  syncTemp = platform::Sync;
  closeTemp = platform::Close;
  renameFile = platform::AtomicReplace;
  removeFile = platform::RemoveFile;
  syncDir = defaultSyncDir;
}

}  // namespace zelqora::registration
