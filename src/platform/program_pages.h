#pragma once
// Start-up touches code that a running agent never needs again (configuration, registration,
// TLS and gRPC set-up, the static initialisers of every library linked in), and the system may
// keep each touched page of the program file resident. Where it takes advice about that
// (Linux), the pages are handed back once start-up is over; the code the cycles run comes back
// on its next use, and only that.

#include <cstddef>

#include "base/error.h"

namespace zelqora::platform {

// Asks the system to page out this process's read-only mappings of its own program file.
// Returns how many ranges it took the advice for; an error when none could be advised. Where
// there is no such advice (Windows), does nothing and returns 0.
base::Result<size_t> ReleaseProgramPages();

}  // namespace zelqora::platform
