// Running a program with captured output on Windows: CreateProcessW without a shell, standard
// output and error on overlapped pipes read in one loop that also waits for the context, and the
// program in a job object so that ending the job ends everything it started.
#include "platform/exec.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "base/mutex.h"
#include "platform/cmdline.h"
#include "platform/lookpath.h"
#include "platform/windows/exec_windows.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {

namespace {

using windows::UniqueHandle;

// One pipe whose read end this process reads with overlapped I/O; the write end goes to the
// child. Anonymous pipes cannot do overlapped reads, so it is a named pipe with a unique name.
struct Pipe {
  UniqueHandle read, write;
  base::Error Open() {
    static std::atomic<uint64_t> serial{0};
    std::wstring name = Widen(
        fmt::format(R"(\\.\pipe\zelqora-exec-{}-{})", GetCurrentProcessId(), serial.fetch_add(1)));
    read.reset(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
    if (!read) return base::Wrap("pipe", LastWinError());
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
    if (!write) return base::Wrap("pipe", LastWinError());
    return {};
  }
};

// An overlapped read in flight on one pipe.
struct Reader {
  HANDLE pipe = nullptr;
  UniqueHandle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  char buf[16 * 1024];
  bool open = true;
  bool pending = false;

  // Starts the next read. Returns false once the pipe has closed.
  bool Start() {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    if (ReadFile(pipe, buf, sizeof buf, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) {
      pending = true;
      return true;
    }
    open = false;
    return false;
  }

  // Collects a finished read; 0 bytes and open == false once the pipe has closed.
  DWORD Finish() {
    pending = false;
    DWORD n = 0;
    if (!GetOverlappedResult(pipe, &ov, &n, FALSE)) {
      open = false;
      return 0;
    }
    return n;
  }

  void Cancel() {
    if (!pending) return;
    CancelIoEx(pipe, &ov);
    DWORD n = 0;
    GetOverlappedResult(pipe, &ov, &n, TRUE);
    pending = false;
  }
};

// Ends the program's job when the context ends, and the program itself, which is outside the
// job when it could not be assigned to it. The callback may run on another thread while
// RunCommand returns, so the handles it uses are dropped (under the lock) before RunCommand
// closes them.
class Stopper {
 public:
  Stopper(HANDLE job, HANDLE process, HANDLE wake) : job_(job), process_(process), wake_(wake) {}

  void Fire() {
    base::MutexLock lock(mu_);
    KillLocked();
    if (wake_) SetEvent(wake_);
    fired_ = true;
  }

  // Ends the program now (the reading loop failed).
  void KillNow() {
    base::MutexLock lock(mu_);
    KillLocked();
  }

  // RunCommand is done with the handles. Returns whether the context's stop went out.
  bool Detach() {
    base::MutexLock lock(mu_);
    job_ = nullptr;
    process_ = nullptr;
    wake_ = nullptr;
    return fired_;
  }

 private:
  void KillLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (job_) TerminateJobObject(job_, 1);
    if (process_) TerminateProcess(process_, 1);
  }

  base::Mutex mu_;
  HANDLE job_ ABSL_GUARDED_BY(mu_);
  HANDLE process_ ABSL_GUARDED_BY(mu_);
  HANDLE wake_ ABSL_GUARDED_BY(mu_);
  bool fired_ ABSL_GUARDED_BY(mu_) = false;
};

// How long RunCommand waits for a program to end after ending it. One stuck in the kernel (a
// wedged driver) may take much longer; the run then returns and the system cleans up after it
// whenever it goes.
constexpr DWORD kExitAfterKillLimitMs = 2000;

bool HasSeparator(const std::string& p) { return p.find_first_of("\\/") != std::string::npos; }

}  // namespace

namespace {

enum class Job { kAssign, kLeaveOut };

ExecResult Run(const base::Context& ctx, const std::string& path,
               const std::vector<std::string>& args, const ExecLimits& limits, Job job_use) {
  ExecResult res;
  std::string prog = path;
  if (!HasSeparator(path)) {
    auto found = LookPath(path);
    if (!found) {
      res.err =
          base::Error::New(fmt::format("exec: \"{}\": executable file not found in %PATH%", path));
      return res;
    }
    prog = *found;
  }
  if (ctx.Done()) {
    res.err = ctx.Err();
    return res;
  }

  Pipe out, err;
  if (base::Error e = out.Open()) {
    res.err = e;
    return res;
  }
  if (base::Error e = err.Open()) {
    res.err = e;
    return res;
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
  if (!nul) {
    res.err = base::Wrap("open NUL", LastWinError());
    return res;
  }
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    res.err = base::Wrap("job object", LastWinError());
    return res;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION job_limits{};
  job_limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &job_limits,
                          sizeof job_limits);

  // Only the three standard handles go to the child, not every inheritable handle that another
  // task happens to hold at this moment (which could keep its pipes open).
  HANDLE inherited[3] = {nul.get(), out.write.get(), err.write.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  auto attr_buf = std::make_unique<char[]>(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.get());
  bool have_attrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                              inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out.write.get();
  si.StartupInfo.hStdError = err.write.get();
  si.lpAttributeList = have_attrs ? attrs : nullptr;

  std::vector<std::string> argv{prog};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmdline = Widen(ComposeCommandLine(argv));
  std::wstring app = Widen(prog);
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                nullptr, &si.StartupInfo, &pi);
  base::Error start_err = started ? base::Error() : LastWinError();
  if (have_attrs) DeleteProcThreadAttributeList(attrs);
  out.write.reset();
  err.write.reset();
  nul.reset();
  if (!started) {
    res.err = base::Wrap("exec: " + prog, start_err);
    return res;
  }
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  // A program that cannot join the job (already in one that forbids nesting) still runs; the
  // stopper then ends it by its own handle, as it does in any case.
  if (job_use == Job::kAssign) AssignProcessToJobObject(job.get(), process.get());
  ResumeThread(thread.get());
  thread.reset();

  UniqueHandle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto stopper = std::make_shared<Stopper>(job.get(), process.get(), stop_event.get());
  uint64_t cb = ctx.OnDone([stopper] { stopper->Fire(); });

  Reader readers[2];
  readers[0].pipe = out.read.get();
  readers[1].pipe = err.read.get();
  for (auto& r : readers) r.Start();
  bool stop = false;
  while ((readers[0].open || readers[1].open) && !stop) {
    HANDLE waits[3];
    int idx[3];
    DWORD n = 0;
    for (int i = 0; i < 2; ++i) {
      if (readers[i].open) {
        waits[n] = readers[i].event.get();
        idx[n++] = i;
      }
    }
    waits[n] = stop_event.get();
    idx[n++] = -1;
    DWORD w = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (w >= WAIT_OBJECT_0 + n) break;
    int which = idx[w - WAIT_OBJECT_0];
    // Once the context has ended, a process that left the job could hold the pipes open for
    // ever: stop reading.
    if (which < 0) {
      stop = true;
      break;
    }
    Reader& r = readers[which];
    DWORD got = r.Finish();
    if (got > 0) {
      std::string_view data(r.buf, got);
      if (which == 0) {
        AppendCapped(res.stdout_text, data, limits.max_stdout, res.truncated);
      } else {
        AppendCapped(res.stderr_text, data, limits.max_stderr, res.truncated);
      }
    }
    if (r.open) r.Start();
  }
  for (auto& r : readers) r.Cancel();
  bool killed = stop;
  if (!stop && (readers[0].open || readers[1].open)) {
    stopper->KillNow();
    killed = true;
  }

  // Until a kill, wait for the program or the context's end, whichever comes first; after a
  // kill, wait a bounded time.
  if (!killed) {
    HANDLE waits[2] = {process.get(), stop_event.get()};
    killed = WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0;
  }
  bool exited = WaitForSingleObject(process.get(), killed ? kExitAfterKillLimitMs : INFINITE) ==
                WAIT_OBJECT_0;
  bool fired = stopper->Detach();
  ctx.RemoveOnDone(cb);
  DWORD code = 1;  // what the kill gives, should the program not have ended yet
  if (exited) GetExitCodeProcess(process.get(), &code);
  if (code != 0) {
    std::string text = fmt::format("exit status {}", code);
    res.err = fired && ctx.Err() ? base::Wrap(text, ctx.Err()) : base::Error::New(text);
  }
  return res;
}

}  // namespace

ExecResult RunCommand(const base::Context& ctx, const std::string& path,
                      const std::vector<std::string>& args, const ExecLimits& limits) {
  return Run(ctx, path, args, limits, Job::kAssign);
}

namespace windows {

ExecResult RunCommandOutsideJobForTest(const base::Context& ctx, const std::string& path,
                                       const std::vector<std::string>& args,
                                       const ExecLimits& limits) {
  return Run(ctx, path, args, limits, Job::kLeaveOut);
}

}  // namespace windows

}  // namespace zelqora::platform
