// Running a program with captured output on Windows: CreateProcessW without a shell, standard
// output and error on overlapped pipes read in one loop that also waits for the context, and the
// program in a job object so that ending the job ends everything it started.
#include "platform/exec.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/cmdline.h"
#include "platform/lookpath.h"
#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Close() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

// One pipe whose read end this process reads with overlapped I/O; the write end goes to the
// child. Anonymous pipes cannot do overlapped reads, so it is a named pipe with a unique name.
struct Pipe {
  Handle read, write;
  base::Error Open() {
    static std::atomic<uint64_t> serial{0};
    std::wstring name = Widen(
        fmt::format(R"(\\.\pipe\zelqora-exec-{}-{})", GetCurrentProcessId(), serial.fetch_add(1)));
    read.h = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr);
    if (read.h == INVALID_HANDLE_VALUE) {
      read.h = nullptr;
      return base::Wrap("pipe", LastWinError());
    }
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    write.h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
    if (write.h == INVALID_HANDLE_VALUE) {
      write.h = nullptr;
      return base::Wrap("pipe", LastWinError());
    }
    return {};
  }
};

// An overlapped read in flight on one pipe.
struct Reader {
  HANDLE pipe = nullptr;
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  char buf[16 * 1024];
  bool open = true;
  bool pending = false;

  // Starts the next read. Returns false once the pipe has closed.
  bool Start() {
    ov = OVERLAPPED{};
    ov.hEvent = event.h;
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

void Append(std::string& to, const char* data, size_t n, size_t cap, bool& truncated) {
  size_t room = to.size() < cap ? cap - to.size() : 0;
  if (n > room) truncated = true;
  to.append(data, n < room ? n : room);
}

bool HasSeparator(const std::string& p) { return p.find_first_of("\\/") != std::string::npos; }

}  // namespace

ExecResult RunCommand(const base::Context& ctx, const std::string& path,
                      const std::vector<std::string>& args, const ExecOptions& opts) {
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
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul.h) {
    res.err = base::Wrap("open NUL", LastWinError());
    return res;
  }
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) {
    res.err = base::Wrap("job object", LastWinError());
    return res;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Only the three standard handles go to the child, not every inheritable handle that another
  // task happens to hold at this moment (which could keep its pipes open).
  HANDLE inherited[3] = {nul.h, out.write.h, err.write.h};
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
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = out.write.h;
  si.StartupInfo.hStdError = err.write.h;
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
  out.write.Close();
  err.write.Close();
  nul.Close();
  if (!started) {
    res.err = base::Wrap("exec: " + prog, start_err);
    return res;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  thread.Close();

  Handle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The callback may run on another task while this one returns; the job handle it ends is
  // shared and closed only by the last owner.
  struct Stopper {
    std::mutex mu;
    HANDLE job = nullptr;   // guarded by mu
    HANDLE wake = nullptr;  // guarded by mu
    bool fired = false;     // guarded by mu
  };
  auto stopper = std::make_shared<Stopper>();
  stopper->job = job.h;
  stopper->wake = stop_event.h;
  uint64_t cb = ctx.OnDone([stopper] {
    std::lock_guard<std::mutex> lock(stopper->mu);
    if (stopper->job) TerminateJobObject(stopper->job, 1);
    if (stopper->wake) SetEvent(stopper->wake);
    stopper->fired = true;
  });

  Reader readers[2];
  readers[0].pipe = out.read.h;
  readers[1].pipe = err.read.h;
  for (auto& r : readers) r.Start();
  bool stop = false;
  while ((readers[0].open || readers[1].open) && !stop) {
    HANDLE waits[3];
    int idx[3];
    DWORD n = 0;
    for (int i = 0; i < 2; ++i) {
      if (readers[i].open) {
        waits[n] = readers[i].event.h;
        idx[n++] = i;
      }
    }
    waits[n] = stop_event.h;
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
      if (which == 0) {
        Append(res.stdout_text, r.buf, got, opts.max_stdout, res.truncated);
      } else {
        Append(res.stderr_text, r.buf, got, opts.max_stderr, res.truncated);
      }
    }
    if (r.open) r.Start();
  }
  for (auto& r : readers) r.Cancel();
  if (!stop && (readers[0].open || readers[1].open)) TerminateJobObject(job.h, 1);

  WaitForSingleObject(process.h, INFINITE);
  bool fired;
  {
    std::lock_guard<std::mutex> lock(stopper->mu);
    stopper->job = nullptr;
    stopper->wake = nullptr;
    fired = stopper->fired;
  }
  ctx.RemoveOnDone(cb);
  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  if (code != 0) {
    std::string text = fmt::format("exit status {}", code);
    res.err = fired && ctx.Err() ? base::Wrap(text, ctx.Err()) : base::Error::New(text);
  }
  return res;
}

}  // namespace zelqora::platform
