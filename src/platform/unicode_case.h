#pragma once
// Unicode case mapping from the system's own tables, the same whatever the user's or the
// process's locale: Windows' invariant-locale tables, the C library's C.UTF-8 tables elsewhere.

#include <cstdint>

namespace zelqora::platform {

// The upper-case form of one code point (one-to-one mappings only). ASCII is mapped without
// the tables; a value that is not a code point, or one the tables leave alone, comes back as
// it is.
int32_t UpperRune(int32_t cp);

}  // namespace zelqora::platform
