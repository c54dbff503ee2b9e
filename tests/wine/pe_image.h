#pragma once
// Reads what `x86_64-w64-mingw32-objdump -p` prints about a Windows program: the DLLs it
// imports and whether it carries a version resource. Used to check that the agent's .exe runs
// on a bare Windows machine (no DLL but those Windows ships) and shows what it is.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelqora::wine {

// The DLLs named in the import table ("DLL Name: KERNEL32.dll"), lower-cased, in order.
std::vector<std::string> ImportedDlls(std::string_view objdump_text);

// The DLLs that every 64-bit Windows 10 or later ships in System32 and that a static MinGW-w64
// build of the agent may import, lower-cased.
const std::set<std::string>& WindowsSystemDlls();

// The imported DLLs that are not Windows system DLLs.
std::vector<std::string> ForeignDlls(std::string_view objdump_text);

// Whether the resource directory has an entry of type RT_VERSION (16).
bool HasVersionResource(std::string_view objdump_text);

}  // namespace zelqora::wine
