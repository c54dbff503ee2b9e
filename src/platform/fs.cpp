/*
 * Creates temporary files under random names, relying on exclusive creation, not a check
 * beforehand, to notice a name already taken.
 */
#include "platform/fs.h"

#include <random>

namespace zelqora::platform {

base::Result<TempFile> CreateTemp(FileSystem& fs, const std::string& dir, std::string_view prefix,
                                  std::string_view suffix) {
  static thread_local std::mt19937 rng(std::random_device{}());
  std::string folder = dir.empty() ? std::string(".") : dir;
#ifdef _WIN32
  if (folder.back() != '/' && folder.back() != '\\') folder += '\\';
#else
  if (folder.back() != '/') folder += '/';
#endif
  base::Error last;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = folder;
    path += prefix;
    path += std::to_string(rng());
    path += suffix;
    // Owner-only from the first moment: such files hold secrets.
    auto file = fs.CreateExclusive(path, Access::kOwnerOnly);
    if (file.ok()) return TempFile{std::move(*file), std::move(path)};
    last = file.error();
    // Only a taken name is worth another draw. Any other error is returned at once, and after
    // 10000 collisions the last one is.
    if (!IsAlreadyExists(last)) return last;
  }
  return last;
}

}  // namespace zelqora::platform
