#include "platform/thread_name.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace zelqora::platform {

void NameThisThread(const char* name) {
  // SetThreadDescription came with Windows 10 1607; looked up so that older systems still start.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set == nullptr) return;
  set(GetCurrentThread(), Widen(name).c_str());
}

}  // namespace zelqora::platform
