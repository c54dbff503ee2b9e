// The Windows test program: GoogleTest cases by default, and two other roles for the tests that
// need a second process:
//   <program> --config <path>              the test service (service_body.h)
//   <program> --exec-helper <mode> ...      a program for RunCommand to run (exec_helper below)
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/windows/console.h"
#include "platform/windows/wide.h"
#include "service_body.h"

namespace {

void Out(HANDLE h, const std::string& s) {
  DWORD put = 0;
  WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &put, nullptr);
}

// echo-args A B ...   each argument as "[A]" on its own line, and "to stderr" on stderr
// exit N              prints "exiting", ends with status N
// flood N             N bytes on stdout
// sleep               sleeps until killed
// ready-sleep E       prints its process ID, signals the named event E, sleeps until killed
// console-break       Ctrl+Break to its own console; exits with the signal its watch saw
// spawn-sleeper [E]   starts "sleep" as a child, prints its process ID, signals the named
//                     event E, sleeps until killed
int ExecHelper(const std::vector<std::string>& args) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "echo-args") {
    for (size_t i = 1; i < args.size(); ++i) Out(out, "[" + args[i] + "]\n");
    Out(err, "to stderr\n");
    return 0;
  }
  if (mode == "exit" && args.size() == 2) {
    Out(out, "exiting\n");
    return std::stoi(args[1]);
  }
  if (mode == "flood" && args.size() == 2) {
    std::string chunk(64 * 1024, 'x');
    for (long left = std::stol(args[1]); left > 0; left -= static_cast<long>(chunk.size())) {
      Out(out, left < static_cast<long>(chunk.size()) ? chunk.substr(0, left) : chunk);
    }
    return 0;
  }
  if (mode == "sleep") {
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "ready-sleep" && args.size() == 2) {
    Out(out, std::to_string(GetCurrentProcessId()) + "\n");
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, zelqora::platform::Widen(args[1]).c_str());
    if (ready) SetEvent(ready);
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "spawn-sleeper") {
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    std::wstring cmd = zelqora::platform::Widen(zelqora::platform::ComposeCommandLine(
        {zelqora::platform::Narrow(self), "--exec-helper", "sleep"}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The child inherits the output pipes, so only ending it too lets them close.
    if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      return 2;
    }
    Out(out, std::to_string(pi.dwProcessId) + "\n");
    if (args.size() == 2) {
      HANDLE ready =
          OpenEventW(EVENT_MODIFY_STATE, FALSE, zelqora::platform::Widen(args[1]).c_str());
      if (ready) SetEvent(ready);
    }
    Sleep(INFINITE);
    return 0;
  }
  if (mode == "console-break") {
    // Run with a console of its own: watch the console events, send Ctrl+Break to this
    // console, and end with the signal number the watch reported (0 for none in time).
    std::atomic<int> got{0};
    auto release = zelqora::platform::WatchConsoleEvents([&](int sig) { got = sig; });
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) return 100;
    for (int i = 0; i < 2000 && got == 0; ++i) Sleep(5);
    release();
    return got.load();
  }
  Out(err, "unknown helper mode\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  // The narrow argv is in the ANSI code page; read the real (UTF-16) command line instead.
  int wargc = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  std::vector<std::string> args;
  for (int i = 0; wargv && i < wargc; ++i) args.push_back(zelqora::platform::Narrow(wargv[i]));
  if (wargv) LocalFree(wargv);
  if (args.size() == 3 && args[1] == "--config") {
    return zelqora::wintest::RunServiceBody(args[2]);
  }
  if (args.size() >= 2 && args[1] == "--exec-helper") {
    return ExecHelper(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
