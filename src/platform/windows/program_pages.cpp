#include "platform/program_pages.h"

namespace zelqora::platform {

// Windows trims a process's working set by its own rules; there is nothing to ask for.
base::Result<size_t> ReleaseProgramPages() { return size_t{0}; }

}  // namespace zelqora::platform
