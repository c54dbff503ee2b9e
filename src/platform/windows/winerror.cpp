/*
 * Builds base::Error values from Win32 codes: the system's text as message, the code as payload
 * and, for a missing file or path, a not-exist cause.
 */
#include "platform/windows/winerror.h"

#include <windows.h>

#include <string>

#include "platform/windows/wide.h"

namespace zelqora::platform {

namespace {

std::string SystemMessage(DWORD code) {
  const DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  wchar_t buf[512];
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf,
                           sizeof buf / sizeof buf[0], nullptr);
  // Language 0 lets the system choose when it has no US English text.
  if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, sizeof buf / sizeof buf[0], nullptr);
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return Narrow(std::wstring_view(buf, n));
}

}  // namespace

base::Error WinError(uint32_t code) {
  base::Error cause;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) cause = base::ErrNotExist();
  return base::Error::WithPayload(SystemMessage(code), WinErrorCode{code}, cause);
}

// Call this before any other Win32 call on the thread, which could overwrite the last error.
base::Error LastWinError() { return WinError(GetLastError()); }

uint32_t WinErrorCodeOf(const base::Error& err) {
  const WinErrorCode* c = err.As<WinErrorCode>();
  return c ? c->code : 0;
}

}  // namespace zelqora::platform
