#pragma once
// For tests: telling Wine from Windows, for the few assertions that Wine cannot meet. Each such
// place prints why it is skipped.

#include <windows.h>

#include <cstdio>
#include <string>

namespace zelqora::wintest {

inline bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Prints a note for a skipped assertion, once per call site and run.
inline void NoteSkipped(const std::string& what) {
  std::printf("[   NOTE   ] skipped under Wine: %s\n", what.c_str());
  std::fflush(stdout);
}

}  // namespace zelqora::wintest
