#pragma once
// The Linux side of platform/program_pages.h: the kernel keeps each touched page of the program
// file mapped, with its neighbours, and paging the program's read-only mappings out
// (MADV_PAGEOUT) hands them back.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/program_pages.h"

namespace zelqora::platform {

struct AddressRange {
  uintptr_t start = 0;
  size_t size = 0;
};

// The read-only (not writable) mappings of the file at `path` in a /proc/PID/maps text.
std::vector<AddressRange> ReadOnlyMappingsOf(std::string_view maps, std::string_view path);

}  // namespace zelqora::platform
