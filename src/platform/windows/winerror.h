#pragma once
// Win32 error codes as base::Error values. The message is the system's own English text
// ("The specified service already exists."), the code stays reachable as a WinErrorCode
// payload, and the codes for a missing file or folder also match base::ErrNotExist().

#include <cstdint>

#include "base/error.h"

namespace zelqora::platform {

struct WinErrorCode {
  uint32_t code;
};

base::Error WinError(uint32_t code);
// WinError(GetLastError()).
base::Error LastWinError();
// The Win32 code carried by `err`, or 0.
uint32_t WinErrorCodeOf(const base::Error& err);

}  // namespace zelqora::platform
