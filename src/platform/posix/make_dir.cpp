/*
 * Creates one folder, mode 0750 less the umask; its parent must already exist.
 */
#include "platform/make_dir.h"

#include <sys/stat.h>

#include <cerrno>

namespace zelqora::platform {

base::Error MakeDir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return base::Error::FromErrno(errno);
  return {};
}

}  // namespace zelqora::platform
