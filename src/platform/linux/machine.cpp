/*
 * Names the machine from the kernel's node name and a fixed OS string; a failed gethostname
 * returns its errno.
 */
#include "platform/machine.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

namespace zelqora::platform {

base::Result<std::string> Hostname() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Error::FromErrno(errno);
  return std::string(buf);
}

std::string_view OSName() { return "linux"; }

}  // namespace zelqora::platform
