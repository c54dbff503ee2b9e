#pragma once
// What registration tells the control plane about the machine: its host name, and the
// operating system and processor architecture this binary was built for.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::platform {

// The DNS host name, as the system reports it to programs (gethostname; on Windows the
// computer's DNS host name), as UTF-8.
base::Result<std::string> Hostname();

// "linux" or "windows".
std::string_view OSName();

// "amd64" or "arm64".
std::string_view ArchName();

}  // namespace zelqora::platform
