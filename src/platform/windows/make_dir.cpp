#include "platform/make_dir.h"

#include <direct.h>

#include <cerrno>

namespace zelqora::platform {

// The wide call: the narrow one would read the name in the ANSI code page.
base::Error MakeDir(const std::filesystem::path& dir) {
  if (::_wmkdir(dir.c_str()) != 0 && errno != EEXIST) return base::Error::FromErrno(errno);
  return {};
}

}  // namespace zelqora::platform
