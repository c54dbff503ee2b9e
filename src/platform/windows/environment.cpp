// Command line, environment and absolute paths on Windows, read as UTF-16 and converted exactly.
#include "platform/windows/environment.h"

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <memory>

#include "base/quote.h"
#include "platform/environment.h"
#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {

namespace windows {

// Element 0, the program, is skipped, so a line with only the program gives an empty list. One bad
// element fails the whole call, and no partial list is returned.
base::Result<std::vector<std::string>> ArgumentsOf(const wchar_t* command_line) {
  int n = 0;
  wchar_t** raw = CommandLineToArgvW(command_line, &n);
  if (!raw) return base::Wrap("command line", LastWinError());
  // CommandLineToArgvW returns the pointer array and its strings in one block, so a single
  // LocalFree releases everything, on the error returns too.
  struct Free {
    void operator()(wchar_t** p) const { LocalFree(p); }
  };
  std::unique_ptr<wchar_t*, Free> argv(raw);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) {
    auto arg = NarrowExact(argv.get()[i]);
    if (!arg) {
      return base::Wrap("command line: argument " + std::to_string(i), arg.error());
    }
    out.push_back(std::move(*arg));
  }
  return out;
}

}  // namespace windows

// The narrow argv is ignored because the C runtime converts it to the ANSI code page, which can
// lose characters.
base::Result<std::vector<std::string>> ProgramArguments(int, char**) {
  return windows::ArgumentsOf(GetCommandLineW());
}

// Unset and empty both come back as an empty string, not as an error. A value of 300 units takes
// two rounds: the first answers 301, the buffer grows to 301, and the second answers 300.
base::Result<std::string> LookupEnv(const char* name) {
  const std::wstring wname = Widen(name);
  std::wstring buf(256, L'\0');
  // The size answer can be stale when another task changes the variable in between.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // An empty value also returns 0 and may leave the last error untouched, so an old code would
    // look like a failure.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      DWORD code = GetLastError();
      // Unset, or set to nothing.
      if (code == ERROR_ENVVAR_NOT_FOUND || code == ERROR_SUCCESS) return std::string();
      return base::Wrap(std::string("environment variable ") + name, WinError(code));
    }
    if (n < buf.size()) {
      buf.resize(n);
      auto value = NarrowExact(buf);
      if (!value) return base::Wrap(std::string("environment variable ") + name, value.error());
      return std::move(*value);
    }
    buf.assign(n, L'\0');  // n counts the terminator here
  }
  return base::Wrap(std::string("environment variable ") + name,
                    WinError(ERROR_INSUFFICIENT_BUFFER));
}

// A variable set to nothing counts as set: the size query then answers 1, for the terminator. A
// failure other than "not found" also leaves the variable alone.
void SetEnvUnlessSet(const char* name, const char* value) {
  const std::wstring wname = Widen(name);
  SetLastError(ERROR_SUCCESS);
  if (GetEnvironmentVariableW(wname.c_str(), nullptr, 0) != 0 ||
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return;
  }
  SetEnvironmentVariableW(wname.c_str(), Widen(value).c_str());
}

// Changes the Win32 environment block, which LookupEnv reads, and not the C runtime's own copy
// behind getenv.
void SetEnv(const char* name, const char* value) {
  SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
}

// Resolves against the current folder by text alone, so the path need not exist. MAX_PATH is only
// the first buffer size, not a limit.
base::Result<std::string> AbsolutePath(const std::string& path) {
  const std::wstring wpath = Widen(path);
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD n = GetFullPathNameW(wpath.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return base::Wrap("absolute path of " + base::Quote(path), LastWinError());
    if (n < buf.size()) {
      buf.resize(n);
      auto out = NarrowExact(buf);
      if (!out) return base::Wrap("absolute path of " + base::Quote(path), out.error());
      // GetFullPathNameW has already resolved "." and "..".
      return std::move(*out);
    }
    buf.assign(n, L'\0');  // n counts the terminator here
  }
  return base::Wrap("absolute path of " + base::Quote(path), WinError(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace zelqora::platform
