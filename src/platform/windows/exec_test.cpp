// RunCommand on Windows, with the test program itself as the program run: main() answers
// "--exec-helper <mode> ..." (see tests/windows/main.cpp).
#include "platform/exec.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/windows/exec_windows.h"
#include "platform/windows/wide.h"

namespace zelqora::platform {
namespace {

using namespace std::chrono_literals;

std::string Self() {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return Narrow(std::wstring_view(path, n));
}

std::string Lf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

TEST(WindowsExecTest, ArgumentsArriveUnchangedAndBothStreamsAreCaptured) {
  std::vector<std::string> args = {
      "--exec-helper",   "echo-args",       "plain", "with space",
      R"(quote"inside)", R"(C:\trailing\)", "",      "\xc3\xa9t\xc3\xa9"};
  ExecResult r = RunCommand(base::Context::Background(), Self(), args);
  ASSERT_FALSE(r.err) << r.err.Message() << " stderr: " << r.stderr_text;
  std::string want;
  for (size_t i = 2; i < args.size(); ++i) want += "[" + args[i] + "]\n";
  EXPECT_EQ(Lf(r.stdout_text), want);
  EXPECT_EQ(Lf(r.stderr_text), "to stderr\n");
  EXPECT_FALSE(r.truncated);
}

TEST(WindowsExecTest, ExitStatusAndMissingProgram) {
  ExecResult r = RunCommand(base::Context::Background(), Self(), {"--exec-helper", "exit", "3"});
  EXPECT_EQ(r.err.Message(), "exit status 3");
  EXPECT_EQ(Lf(r.stdout_text), "exiting\n");

  ExecResult missing = RunCommand(base::Context::Background(), "zelqora-no-such-tool", {});
  EXPECT_EQ(missing.err.Message(),
            "exec: \"zelqora-no-such-tool\": executable file not found in %PATH%");
  ExecResult bad = RunCommand(base::Context::Background(), R"(C:\no\such\tool.exe)", {});
  EXPECT_TRUE(bad.err);
}

TEST(WindowsExecTest, OutputBeyondTheCapIsDropped) {
  ExecLimits limits;
  limits.max_stdout = 1000;
  ExecResult r = RunCommand(base::Context::Background(), Self(),
                            {"--exec-helper", "flood", "3000000"}, limits);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.stdout_text.size(), 1000u);
  EXPECT_TRUE(r.truncated);
}

TEST(WindowsExecTest, TheContextEndsTheProgramAndWhatItStarted) {
  // The helper starts a child of its own, prints its ID and signals this event; then the
  // context ends (starting programs under Wine takes long, so no fixed deadline fits).
  std::string event_name = "zelqora-exec-ready-" + std::to_string(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, Widen(event_name).c_str());
  ASSERT_NE(ready, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    WaitForSingleObject(ready, 60000);
    cancel();
  });
  ExecResult r = RunCommand(ctx, Self(), {"--exec-helper", "spawn-sleeper", event_name});
  canceller.join();
  CloseHandle(ready);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(base::ErrCanceled())) << r.err.Message();
  // The grandchild printed its process ID; it must be gone with its parent.
  std::string out = Lf(r.stdout_text);
  ASSERT_FALSE(out.empty()) << "the helper printed nothing; stderr: " << r.stderr_text;
  DWORD pid = static_cast<DWORD>(std::stoul(out));
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h) {
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0) << "the grandchild outlived the job";
    CloseHandle(h);
  }

  auto [done, stop] = base::WithCancel(base::Context::Background());
  stop();
  EXPECT_TRUE(RunCommand(done, Self(), {"--exec-helper", "sleep"}).err.Is(base::ErrCanceled()));
}

TEST(WindowsExecTest, AProgramOutsideTheJobIsEndedByItsOwnHandle) {
  // The helper prints its ID and signals this event once it runs; then the context ends.
  std::string event_name = "zelqora-exec-outside-" + std::to_string(GetCurrentProcessId());
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, Widen(event_name).c_str());
  ASSERT_NE(ready, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    WaitForSingleObject(ready, 60000);
    cancel();
  });
  ExecResult r = windows::RunCommandOutsideJobForTest(ctx, Self(),
                                                      {"--exec-helper", "ready-sleep", event_name});
  canceller.join();
  CloseHandle(ready);
  EXPECT_TRUE(r.err.Is(base::ErrCanceled())) << r.err.Message();
  std::string out = Lf(r.stdout_text);
  ASSERT_FALSE(out.empty()) << "the helper printed nothing; stderr: " << r.stderr_text;
  // By the time the run has returned, the program is gone.
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(out));
  if (h) {
    bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    EXPECT_TRUE(gone) << "the program outside the job outlived the run";
    if (!gone) TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace zelqora::platform
