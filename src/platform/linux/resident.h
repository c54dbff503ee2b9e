#pragma once
// Start-up touches code that a running agent never needs again (configuration, registration,
// TLS and gRPC set-up, the static initialisers of every library linked in), and the kernel keeps
// each touched page of the program file mapped, with its neighbours. Asking the kernel to page
// the program's read-only mappings out hands those pages back; the code the cycles run comes
// back on its next use, and only that.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelqora::platform {

struct AddressRange {
  uintptr_t start = 0;
  size_t size = 0;
};

// The read-only (not writable) mappings of the file at `path` in a /proc/PID/maps text.
std::vector<AddressRange> ReadOnlyMappingsOf(std::string_view maps, std::string_view path);

// Pages out this process's read-only mappings of its own program file (MADV_PAGEOUT). Returns
// how many ranges the kernel took the advice for; an error when none could be advised.
base::Result<size_t> ReleaseProgramPages();

}  // namespace zelqora::platform
