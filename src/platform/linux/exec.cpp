// Running a program with captured output on Linux: posix_spawn (no shell, no copy of the
// agent's memory), pipes for standard output and error, poll until both close or the context
// ends, then kill the program's process group and reap it.
#include "platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/lookpath.h"

extern char** environ;

namespace zelqora::platform {

namespace {

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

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
struct Killer {
  std::mutex mu;
  pid_t pid = 0;       // guarded by mu; 0 once reaped
  bool fired = false;  // guarded by mu
  Fd wake;             // readable once the context has ended

  void Fire() {
    std::lock_guard<std::mutex> lock(mu);
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);  // in case it left its group (setsid), which a group kill misses
    }
    fired = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake.fd, &one, sizeof one);
  }
};

void Append(std::string& to, const char* data, size_t n, size_t cap, bool& truncated) {
  size_t room = to.size() < cap ? cap - to.size() : 0;
  if (n > room) truncated = true;
  to.append(data, n < room ? n : room);
}

}  // namespace

ExecResult RunCommand(const base::Context& ctx, const std::string& path,
                      const std::vector<std::string>& args, const ExecOptions& opts) {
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
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.err = base::Wrap("pipe", base::Error::FromErrno(errno));
    return res;
  }
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  auto killer = std::make_shared<Killer>();
  killer->wake.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (killer->wake.fd < 0) {
    res.err = base::Wrap("eventfd", base::Error::FromErrno(errno));
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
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
  out_w.Close();
  err_w.Close();

  {
    std::lock_guard<std::mutex> lock(killer->mu);
    killer->pid = pid;
  }
  uint64_t cb = ctx.OnDone([killer] { killer->Fire(); });

  char buf[65536];
  bool out_open = true, err_open = true, stop = false;
  while ((out_open || err_open) && !stop) {
    pollfd fds[3] = {{out_open ? out_r.fd : -1, POLLIN, 0},
                     {err_open ? err_r.fd : -1, POLLIN, 0},
                     {killer->wake.fd, POLLIN, 0}};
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
      if (i == 0) {
        Append(res.stdout_text, buf, static_cast<size_t>(n), opts.max_stdout, res.truncated);
      } else {
        Append(res.stderr_text, buf, static_cast<size_t>(n), opts.max_stderr, res.truncated);
      }
    }
  }
  out_r.Close();
  err_r.Close();
  if (stop) {
    // The kill went out before the flag was set; wait for the death it causes.
  } else if (out_open || err_open) {
    // poll failed: do not leave the program running unattended.
    std::lock_guard<std::mutex> lock(killer->mu);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }

  // Wait for the exit without reaping, so the kill above can never reach a reused ID; then
  // mark the child gone and reap it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  bool fired;
  {
    std::lock_guard<std::mutex> lock(killer->mu);
    killer->pid = 0;
    fired = killer->fired;
  }
  ctx.RemoveOnDone(cb);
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
