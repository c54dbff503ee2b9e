/*
 * Answers questions about a Windows program from the text of an objdump dump, not from the binary
 * itself. ImportedDlls collects the DLL names in lower case, and ForeignDlls drops those found in
 * a fixed set of system names, which works only while both sides are lower case.
 * HasVersionResource scans the same text on its own, line by line from the resource heading on.
 */
#include "tests/wine/pe_image.h"

#include <regex>
#include <sstream>

namespace zelqora::wine {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  // A blank name would otherwise reach substr with npos as its start, which throws.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::vector<std::string> ImportedDlls(std::string_view objdump_text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(objdump_text)};
  constexpr std::string_view kKey = "DLL Name:";
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(kKey);
    if (at == std::string::npos) continue;
    // A line with DLL Name: KERNEL32.dll gives kernel32.dll; a name listed twice is kept twice.
    out.push_back(Lower(Trim(std::string_view(line).substr(at + kKey.size()))));
  }
  return out;
}

const std::set<std::string>& WindowsSystemDlls() {
  static const std::set<std::string> kDlls = {
      "advapi32.dll", "bcrypt.dll",   "crypt32.dll", "dbghelp.dll",  "gdi32.dll",
      "iphlpapi.dll", "kernel32.dll", "msvcrt.dll",  "netapi32.dll", "ntdll.dll",
      "ole32.dll",    "psapi.dll",    "secur32.dll", "shell32.dll",  "user32.dll",
      "userenv.dll",  "winmm.dll",    "ws2_32.dll",  "wtsapi32.dll"};
  return kDlls;
}

std::vector<std::string> ForeignDlls(std::string_view objdump_text) {
  std::vector<std::string> out;
  for (auto& dll : ImportedDlls(objdump_text)) {
    if (!WindowsSystemDlls().count(dll)) out.push_back(dll);
  }
  return out;
}

bool HasVersionResource(std::string_view objdump_text) {
  // objdump indents each level of the resource directory by two more spaces after the offset:
  // "010   Entry: ID: 0x000010, ..." is a type (RT_VERSION), "028     Entry: ..." a name below it.
  static const std::regex kVersionType(R"(^[0-9a-fA-F]+   Entry: ID: 0x0*10,)");
  size_t at = objdump_text.find("Resource Directory section:");
  if (at == std::string_view::npos) return false;
  std::istringstream in{std::string(objdump_text.substr(at))};
  for (std::string line; std::getline(in, line);) {
    // The comma after the number is part of the pattern, so 0x000010 matches but 0x000100 does
    // not.
    if (std::regex_search(line, kVersionType)) return true;
  }
  return false;
}

}  // namespace zelqora::wine
