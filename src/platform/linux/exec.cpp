// Running a program with captured output on Linux: posix_spawn (no shell, no copy of the
// agent's memory), pipes for standard output and error, poll until both close or the context
// ends, then kill the program's process group and reap it.
#include "platform/exec.h"
#include "platform/linux/exec_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "platform/lookpath.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace zelqora::platform {

namespace {

// The signal's description in lower case ("killed", "terminated"), as exit errors read.
std::string SignalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  std::string s = d ? d : fmt::format("signal {}", sig);
  return base::LowerFirst(std::move(s));
}

// Kills the child's process group when the context ends, unless the child has been reaped:
// after that its ID may belong to another process.
// It owns the wake-up descriptor, so a callback still running while RunCommand returns never
// writes to a descriptor that has been closed and reused.
class Killer {
 public:
  explicit Killer(UniqueFd wake) : wake_(std::move(wake)) {}

  int WakeFd() const { return wake_.get(); }

  // From the context's callback: kills the child if it has not been reaped, and wakes the
  // reading loop.
  void Fire() {
    base::MutexLock lock(mu_);
    KillLocked();
    fired_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void Started(pid_t pid) {
    base::MutexLock lock(mu_);
    pid_ = pid;
  }

  // Kills the child now (the reading loop failed), under the same lock as Fire and Reaping so
  // the ID cannot have been reused.
  void KillNow() {
    base::MutexLock lock(mu_);
    KillLocked();
  }

  // The child has exited and is about to be reaped: no kill may reach its ID after this.
  // Returns whether the context's kill went out.
  bool Reaping() {
    base::MutexLock lock(mu_);
    pid_ = 0;
    return fired_;
  }

 private:
  void KillLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);  // in case it left its group (setsid), which a group kill misses
    }
  }

  base::Mutex mu_;
  pid_t pid_ ABSL_GUARDED_BY(mu_) = 0;  // 0 once reaped
  bool fired_ ABSL_GUARDED_BY(mu_) = false;
  const UniqueFd wake_;  // readable once the context has ended
};

class KernelExitWaiter final : public ExitWaiter {
 public:
  bool WaitExited(pid_t pid, std::optional<std::chrono::milliseconds> limit,
                  int interrupt_fd) const override {
    using std::chrono::steady_clock;
    const std::optional<steady_clock::time_point> until =
        limit ? std::optional(steady_clock::now() + *limit) : std::nullopt;
    // Milliseconds left for poll: -1 without limit.
    auto left = [&]() -> int {
      if (!until) return -1;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - steady_clock::now());
      return static_cast<int>(std::max<int64_t>(0, ms.count()));
    };
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
      if (pidfd) {
        // The pidfd turns readable once the process has exited.
        pollfd p[2] = {{pidfd.get(), POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
        int n = ::poll(p, 2, left());
        if (n < 0 && errno == EINTR) continue;
        return n > 0 && p[0].revents != 0;
      }
      // No pidfds (kernels before 5.3): look every 10 ms.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return true;  // not our child any more: nothing to wait for
      }
      if (info.si_pid == pid) return true;
      int ms = left();
      if (ms == 0) return false;
      pollfd p{interrupt_fd, POLLIN, 0};
      if (::poll(&p, 1, ms < 0 ? 10 : std::min(ms, 10)) > 0) return false;
    }
  }
};

// Reaps a killed child that did not die in time, whenever it does.
void ReapInBackground(pid_t pid) {
  try {
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie once it dies, which costs one table entry.
  }
}

}  // namespace

const ExitWaiter& SystemExitWaiter() {
  static const KernelExitWaiter* w = new KernelExitWaiter();
  return *w;
}

ExecResult RunCommand(const base::Context& ctx, const std::string& path,
                      const std::vector<std::string>& args, const ExecLimits& limits) {
  return RunCommandWith(SystemExitWaiter(), ctx, path, args, limits);
}

ExecResult RunCommandWith(const ExitWaiter& waiter, const base::Context& ctx,
                          const std::string& path, const std::vector<std::string>& args,
                          const ExecLimits& limits) {
  ExecResult res;
  std::string prog = path;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) {
      res.err =
          base::Error::New(fmt::format("exec: \"{}\": executable file not found in $PATH", path));
      return res;
    }
    prog = *found;
  }
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.err = base::Wrap("pipe", base::Error::FromErrno(errno));
    return res;
  }
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.err = base::Wrap("pipe", base::Error::FromErrno(errno));
    return res;
  }
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) {
    res.err = base::Wrap("eventfd", base::Error::FromErrno(errno));
    return res;
  }
  auto killer = std::make_shared<Killer>(std::move(wake));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that killing it also kills whatever it started; default signal
  // handling and an empty mask, whatever the agent set for itself (SIGPIPE ignored, say).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.err = base::Wrap("fork/exec " + prog, base::Error::FromErrno(rc));
    return res;
  }
  out_w.reset();
  err_w.reset();

  killer->Started(pid);
  uint64_t cb = ctx.OnDone([killer] { killer->Fire(); });

  char buf[65536];
  bool out_open = true, err_open = true, stop = false;
  while ((out_open || err_open) && !stop) {
    pollfd fds[3] = {{out_open ? out_r.get() : -1, POLLIN, 0},
                     {err_open ? err_r.get() : -1, POLLIN, 0},
                     {killer->WakeFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Once the context has ended, a grandchild that escaped the group could hold the pipes
    // open for ever: stop reading.
    if (fds[2].revents) stop = true;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      std::string_view got(buf, static_cast<size_t>(n));
      if (i == 0) {
        AppendCapped(res.stdout_text, got, limits.max_stdout, res.truncated);
      } else {
        AppendCapped(res.stderr_text, got, limits.max_stderr, res.truncated);
      }
    }
  }
  out_r.reset();
  err_r.reset();
  bool killed = stop;
  if (stop) {
    // The kill went out before the flag was set; wait for the death it causes.
  } else if (out_open || err_open) {
    // poll failed: do not leave the program running unattended.
    killer->KillNow();
    killed = true;
  }

  // Wait for the exit without reaping, so the kill above can never reach a reused ID; then
  // mark the child gone and reap it. After a kill the wait is bounded: a child stuck in the
  // kernel must not hold the caller.
  bool exited = false;
  if (!killed) {
    // The program closed its output; it may still run until the context's kill.
    exited = waiter.WaitExited(pid, std::nullopt, killer->WakeFd());
  }
  if (!exited) exited = waiter.WaitExited(pid, kReapAfterKillLimit);
  bool fired = killer->Reaping();
  ctx.RemoveOnDone(cb);
  if (!exited) {
    // Killed but not dead yet. Its ID stays taken until it is reaped, so no kill can go astray.
    ReapInBackground(pid);
    res.err = fired && ctx.Err() ? base::Wrap("signal: killed", ctx.Err())
                                 : base::Error::New("signal: killed");
    return res;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) {
      res.err = base::Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
    } else if (stop) {
      // It exited by itself, but something it started kept the output open past the deadline:
      // what was read may be incomplete.
      res.err = base::Wrap("exec: output still open", ctx.Err());
    }
  } else if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status));
    res.err = fired && ctx.Err() ? base::Wrap(text, ctx.Err()) : base::Error::New(text);
  }
  return res;
}

}  // namespace zelqora::platform
