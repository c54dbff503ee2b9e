#include "platform/machine.h"

#include <windows.h>

namespace zelqora::platform {

// The DNS host name, as the system reports it to programs asking for the computer name.
base::Result<std::string> Hostname() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return base::Error::New("GetComputerNameEx failed with error " +
                            std::to_string(GetLastError()));
  }
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

std::string_view OSName() { return "windows"; }

}  // namespace zelqora::platform
