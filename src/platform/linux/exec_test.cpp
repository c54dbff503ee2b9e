#include "platform/exec.h"

#include "platform/linux/exec_linux.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"

namespace zelqora::platform {
namespace {

using namespace std::chrono_literals;

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/exectest.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Script(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }

  // Whether a process is still running a few seconds from now: a SIGKILL takes effect soon
  // after kill() returns, not at once. The pidfd turns readable when the process has ended.
  static bool StillRunning(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;  // gone already
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 5000);
    ::close(fd);
    return n == 0;
  }

  std::string dir_;
};

TEST_F(RunCommandTest, CapturesBothStreamsWithoutAShell) {
  std::string p = Script("both", "echo \"out:$1|$2\"; echo err >&2\n");
  auto r = RunCommand(base::Context::Background(), p, {"a b", "$HOME;x"});
  EXPECT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.stdout_text, "out:a b|$HOME;x\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_FALSE(r.truncated);
}

TEST_F(RunCommandTest, Failures) {
  struct Case {
    std::string path;
    std::string want_err;
    std::string want_out;
  } cases[] = {
      {Script("exit3", "echo partial; exit 3\n"), "exit status 3", "partial\n"},
      {Script("segv", "kill -SEGV $$\n"), "signal: segmentation fault", ""},
      {dir_ + "/missing", "fork/exec " + dir_ + "/missing: no such file or directory", ""},
      {"zelqora-no-such-tool", "exec: \"zelqora-no-such-tool\": executable file not found in $PATH",
       ""},
  };
  for (const auto& c : cases) {
    auto r = RunCommand(base::Context::Background(), c.path, {});
    ASSERT_TRUE(r.err) << c.path;
    EXPECT_EQ(r.err.Message(), c.want_err);
    EXPECT_EQ(r.stdout_text, c.want_out);
  }
}

TEST_F(RunCommandTest, StandardInputIsEmpty) {
  auto r = RunCommand(base::Context::Background(), "/bin/cat", {});
  EXPECT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.stdout_text, "");
}

TEST_F(RunCommandTest, HangingProgramAndItsChildrenAreKilledAtTheDeadline) {
  // The script starts a child of its own, says who is who, then hangs with both holding the
  // pipes open.
  std::string p = Script("hang", "sleep 30 &\necho $$ $!\nwait\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = RunCommand(ctx, p, {});
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(base::ErrDeadlineExceeded())) << r.err;
  EXPECT_EQ(r.err.Message(), "signal: killed: context deadline exceeded");
  EXPECT_LT(took, 10s);
  std::istringstream ids(r.stdout_text);
  pid_t shell = 0, child = 0;
  ids >> shell >> child;
  ASSERT_GT(shell, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(StillRunning(shell));
  EXPECT_FALSE(StillRunning(child));
  EXPECT_NE(::kill(shell, 0), 0);  // reaped, not a zombie of ours
}

// A child that does not die within the limit after its kill, as one stuck in the kernel would:
// every bounded wait ends without an exit.
class StuckChildWaiter final : public ExitWaiter {
 public:
  bool WaitExited(pid_t pid, std::optional<std::chrono::milliseconds> limit,
                  int interrupt_fd) const override {
    if (!limit && interrupt_fd < 0) return SystemExitWaiter().WaitExited(pid, limit);
    if (!limit) {
      // Runs until the context's kill, which it then outlives.
      pollfd p{interrupt_fd, POLLIN, 0};
      ::poll(&p, 1, -1);
      return false;
    }
    base::MutexLock lock(mu_);
    bounded_.emplace_back(pid, *limit);
    return false;
  }
  std::vector<std::pair<pid_t, std::chrono::milliseconds>> Bounded() const {
    base::MutexLock lock(mu_);
    return bounded_;
  }

 private:
  mutable base::Mutex mu_;
  mutable std::vector<std::pair<pid_t, std::chrono::milliseconds>> bounded_ ABSL_GUARDED_BY(mu_);
};

TEST_F(RunCommandTest, ChildThatDoesNotDieAfterTheKillIsLeftToABackgroundReaper) {
  // Killed while it still prints, or after it has closed its output.
  for (const char* body : {"echo $$\nexec sleep 30\n", "echo $$\nexec sleep 30 >&- 2>&-\n"}) {
    SCOPED_TRACE(body);
    std::string p = Script("hang", body);
    StuckChildWaiter waiter;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
    auto r = RunCommandWith(waiter, ctx, p, {}, {});
    cancel();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Is(base::ErrDeadlineExceeded())) << r.err;
    EXPECT_EQ(r.err.Message(), "signal: killed: context deadline exceeded");
    pid_t pid = std::atoi(r.stdout_text.c_str());
    ASSERT_GT(pid, 0);
    auto waits = waiter.Bounded();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].first, pid);
    EXPECT_EQ(waits[0].second, kReapAfterKillLimit);
    // The kill went out, and the child is reaped in the background rather than left a zombie.
    EXPECT_FALSE(StillRunning(pid));
    auto until = std::chrono::steady_clock::now() + 5s;
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(::kill(pid, 0), 0);
  }
}

TEST(SystemExitWaiter, BoundedWaitSeesTheExitAndLeavesTheChildToReap) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  const ExitWaiter& w = SystemExitWaiter();
  EXPECT_FALSE(w.WaitExited(pid, 20ms));  // still running
  int fired = ::eventfd(1, EFD_CLOEXEC);  // readable
  EXPECT_FALSE(w.WaitExited(pid, std::nullopt, fired));
  EXPECT_FALSE(w.WaitExited(pid, 5s, fired));
  ::close(fired);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(w.WaitExited(pid, 5s));
  EXPECT_TRUE(w.WaitExited(pid, std::nullopt));
  int never = ::eventfd(0, EFD_CLOEXEC);
  EXPECT_TRUE(w.WaitExited(pid, std::nullopt, never));
  ::close(never);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), pid);  // not reaped by the waits
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(RunCommandTest, OutputHeldOpenByAnEscapedChildEndsAtTheDeadline) {
  // The program exits at once, but leaves a child in a session of its own (out of reach of the
  // group kill) that holds standard output open.
  std::string p = Script("escape", "setsid sleep 30 &\necho $!\nexit 0\n");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = RunCommand(ctx, p, {});
  auto took = std::chrono::steady_clock::now() - start;
  cancel();
  pid_t escaped = std::atoi(r.stdout_text.c_str());
  if (escaped > 0) ::kill(escaped, SIGKILL);
  EXPECT_LT(took, 10s);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(base::ErrDeadlineExceeded())) << r.err;
  EXPECT_GT(escaped, 0);
}

TEST_F(RunCommandTest, CancelledContextRunsNothing) {
  std::string marker = dir_ + "/ran";
  std::string p = Script("touch", "touch " + marker + "\n");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = RunCommand(ctx, p, {});
  EXPECT_TRUE(r.err.Is(base::ErrCanceled())) << r.err;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunCommandTest, OutputBeyondTheCapIsDrainedAndDropped) {
  // 40 MiB on standard output and 1 MiB on standard error: the program must not block on a full
  // pipe, and the capture stays within its caps.
  std::string p = Script("flood", "head -c 1048576 /dev/zero >&2\nhead -c 41943040 /dev/zero\n");
  ExecLimits limits;
  limits.max_stdout = 4096;
  limits.max_stderr = 100;
  auto r = RunCommand(base::Context::Background(), p, {}, limits);
  EXPECT_FALSE(r.err) << r.err;
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.stdout_text.size(), 4096u);
  EXPECT_EQ(r.stderr_text.size(), 100u);
}

TEST_F(RunCommandTest, ChildGetsDefaultSignalHandling) {
  // The agent ignores SIGPIPE for its sockets; a program it runs must not inherit that.
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  std::string p = Script("sigpipe", "trap '' USR1\ngrep SigIgn /proc/$$/status\n");
  auto r = RunCommand(base::Context::Background(), p, {});
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(r.err) << r.err;
  // SIGPIPE (13) is back to default; SIGUSR1 (10), which the script ignores itself, shows that
  // the mask is read right.
  ASSERT_EQ(r.stdout_text.rfind("SigIgn:\t", 0), 0u) << r.stdout_text;
  uint64_t ignored = std::stoull(r.stdout_text.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (uint64_t{1} << (SIGPIPE - 1)), 0u) << r.stdout_text;
  EXPECT_NE(ignored & (uint64_t{1} << (SIGUSR1 - 1)), 0u) << r.stdout_text;
}

}  // namespace
}  // namespace zelqora::platform
