#include "platform/windows/console.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

TEST(ConsoleEventsTest, InterruptAndTerminateGroups) {
  struct Case {
    uint32_t event;
    int want;
  } cases[] = {
      {CTRL_C_EVENT, 2},
      {CTRL_BREAK_EVENT, 2},
      {CTRL_CLOSE_EVENT, 15},
      {CTRL_LOGOFF_EVENT, 15},
      {CTRL_SHUTDOWN_EVENT, 15},
      {3, 0},
      {7, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleEventSignal(c.event), c.want) << c.event;
  }
}

TEST(ConsoleEventsTest, WatchReceivesCtrlBreak) {
  // The event goes to every process on a console, so it is sent in a helper with a console of
  // its own: the test program run as "--exec-helper console-break" (tests/windows/main.cpp),
  // whose exit status is the signal number its watch received.
  wchar_t self[32768];
  GetModuleFileNameW(nullptr, self, 32768);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --exec-helper console-break";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                             nullptr, &si, &pi))
      << GetLastError();
  CloseHandle(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (code == 100) {
    GTEST_SKIP() << "GenerateConsoleCtrlEvent fails in a new console here (Wine without a "
                    "terminal gives its consoles no control events)";
  }
  EXPECT_EQ(code, 2u) << "Ctrl+Break did not reach the watch as the interrupt signal";
}

}  // namespace
}  // namespace zelqora::platform
