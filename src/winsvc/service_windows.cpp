// The Service Control Manager side of the service: installation and control through the service
// API, the parent-process check, and the dispatcher that runs handler::Execute as the service.
#include <windows.h>
// after windows.h
#include <winternl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"
#include "winsvc/winsvc.h"

namespace zelqora::winsvc {

static_assert(kStateStopped == SERVICE_STOPPED && kStateStartPending == SERVICE_START_PENDING &&
              kStateStopPending == SERVICE_STOP_PENDING && kStateRunning == SERVICE_RUNNING);
static_assert(kAcceptStop == SERVICE_ACCEPT_STOP && kAcceptShutdown == SERVICE_ACCEPT_SHUTDOWN);
static_assert(kControlStop == SERVICE_CONTROL_STOP &&
              kControlInterrogate == SERVICE_CONTROL_INTERROGATE &&
              kControlShutdown == SERVICE_CONTROL_SHUTDOWN);
static_assert(kErrorServiceSpecificError == ERROR_SERVICE_SPECIFIC_ERROR);

namespace {

using platform::LastWinError;
using platform::Narrow;
using platform::Widen;

SC_HANDLE Sc(void* h) { return static_cast<SC_HANDLE>(h); }

base::Result<SC_HANDLE> Connect() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!m) return LastWinError();
  return m;
}

base::Result<std::string> OwnExecutablePath() {
  for (DWORD size = MAX_PATH;; size *= 2) {
    std::wstring buf(size, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), size);
    if (n == 0) return LastWinError();
    if (n < size) return Narrow(std::wstring_view(buf.data(), n));
    if (size >= 32768) return platform::WinError(ERROR_INSUFFICIENT_BUFFER);
  }
}

class ModulePath final : public ProgramPath {
 public:
  base::Result<std::string> Get() override { return OwnExecutablePath(); }
};

}  // namespace

ProgramPath& RunningProgram() {
  static ModulePath path;
  return path;
}

base::Error Install(const std::string& exe_path, const std::string& config_path,
                    const std::string& account) {
  auto m = Connect();
  if (!m) return m.error();
  std::wstring name = Widen(kServiceName), display = Widen(kDisplayName);
  std::wstring cmd = Widen(ServiceCommandLine(exe_path, config_path));
  std::wstring acct = Widen(ServiceAccount(account));
  // No load-order group, tag, dependencies or password.
  SC_HANDLE s = CreateServiceW(*m, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                               cmd.c_str(), nullptr, nullptr, nullptr, acct.c_str(), nullptr);
  if (!s) {
    base::Error err = LastWinError();
    CloseServiceHandle(*m);
    return err;
  }
  // The description belongs to the service's creation: a service that cannot get it is removed
  // again rather than left half made.
  std::wstring description = Widen(kDescription);
  SERVICE_DESCRIPTIONW desc{description.data()};
  if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &desc)) {
    base::Error err = LastWinError();
    DeleteService(s);
    CloseServiceHandle(s);
    CloseServiceHandle(*m);
    return err;
  }

  SC_ACTION actions[kRestartActions];
  for (auto& a : actions) a = SC_ACTION{SC_ACTION_RESTART, kRestartDelayMs};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = kFailureResetSecs;
  fa.cActions = kRestartActions;
  fa.lpsaActions = actions;
  if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
    base::Error err = LastWinError();
    CloseServiceHandle(s);
    CloseServiceHandle(*m);
    return err;
  }

  // A stop with a non-zero exit code counts as a failure too, so a run that ends with an error
  // is restarted like a crash.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  base::Error err;
  if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) err = LastWinError();
  CloseServiceHandle(s);
  CloseServiceHandle(*m);
  return err;
}

base::Result<ServiceHandles> OpenService() {
  auto m = Connect();
  if (!m) return m.error();
  std::wstring name = Widen(kServiceName);
  SC_HANDLE s = OpenServiceW(*m, name.c_str(), SERVICE_ALL_ACCESS);
  if (!s) {
    base::Error err = LastWinError();
    CloseServiceHandle(*m);
    return err;
  }
  return ServiceHandles{s, *m};
}

std::optional<std::string> InstalledServiceAccount() {
  // Reading the configuration needs no administrator rights.
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return std::nullopt;
  std::wstring name = Widen(kServiceName);
  SC_HANDLE s = OpenServiceW(m, name.c_str(), SERVICE_QUERY_CONFIG);
  std::optional<std::string> account;
  if (s) {
    DWORD need = 0;
    QueryServiceConfigW(s, nullptr, 0, &need);
    // The answer is a few hundred bytes; anything far larger is not believed.
    if (need > 0 && need <= 64 * 1024) {
      auto buf = std::make_unique<char[]>(need);
      auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.get());
      if (QueryServiceConfigW(s, cfg, need, &need) && cfg->lpServiceStartName &&
          cfg->lpServiceStartName[0] != L'\0') {
        account = Narrow(cfg->lpServiceStartName);
      }
    }
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
  return account;
}

base::Error Uninstall() {
  auto h = OpenService();
  if (!h) return h.error();
  // The manager removes the service once it has stopped and every handle is closed; nothing
  // here waits for that.
  SERVICE_STATUS st;
  ControlService(Sc(h->service), SERVICE_CONTROL_STOP, &st);
  base::Error err;
  if (!DeleteService(Sc(h->service))) err = LastWinError();
  CloseServiceHandle(Sc(h->service));
  CloseServiceHandle(Sc(h->manager));
  return err;
}

base::Error Start() {
  auto h = OpenService();
  if (!h) return h.error();
  base::Error err;
  if (!StartServiceW(Sc(h->service), 0, nullptr)) err = LastWinError();
  CloseServiceHandle(Sc(h->service));
  CloseServiceHandle(Sc(h->manager));
  return err;
}

base::Error Stop() {
  auto h = OpenService();
  if (!h) return h.error();
  SERVICE_STATUS st;
  base::Error err;
  if (!ControlService(Sc(h->service), SERVICE_CONTROL_STOP, &st)) err = LastWinError();
  CloseServiceHandle(Sc(h->service));
  CloseServiceHandle(Sc(h->manager));
  return err;
}

namespace {

// One entry of the system's process list: what the service check needs.
struct ProcessEntry {
  uint32_t pid, parent, session;
  std::string image;
};

// Every process with its parent, image name and session, in one system call that opens no
// process (services.exe is protected, and the agent's account may not open it).
std::vector<ProcessEntry> SystemProcesses() {
  using QueryFn = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  constexpr int kSystemProcessInformation = 5;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
  auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  std::vector<ProcessEntry> out;
  if (!query) return out;
  ULONG size = 256 * 1024;
  std::unique_ptr<char[]> buf;
  LONG status = kInfoLengthMismatch;
  // The list can grow between the size answer and the next call.
  for (int attempt = 0; attempt < 5 && status == kInfoLengthMismatch; ++attempt) {
    buf = std::make_unique<char[]>(size);
    ULONG need = 0;
    status = query(kSystemProcessInformation, buf.get(), size, &need);
    if (status == kInfoLengthMismatch) size = std::max(size * 2, need + 64 * 1024);
  }
  if (status < 0) return out;
  for (size_t at = 0;;) {
    auto* p = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buf.get() + at);
    std::wstring_view image(p->ImageName.Buffer ? p->ImageName.Buffer : L"",
                            p->ImageName.Buffer ? p->ImageName.Length / sizeof(wchar_t) : 0);
    out.push_back(
        {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->UniqueProcessId)),
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p->InheritedFromUniqueProcessId)),
         p->SessionId, Narrow(image)});
    if (p->NextEntryOffset == 0) break;
    at += p->NextEntryOffset;
  }
  return out;
}

}  // namespace

bool IsWindowsService() {
  const auto procs = SystemProcesses();
  const uint32_t self = GetCurrentProcessId();
  auto me = std::find_if(procs.begin(), procs.end(), [&](const auto& p) { return p.pid == self; });
  if (me == procs.end()) return false;
  for (const auto& p : procs) {
    if (p.pid == me->parent) return IsServiceManagerParent(p.image, p.session);
  }
  return false;
}

namespace {

// What the dispatcher's callbacks share; they are plain functions, so it lives here for the one
// service this process runs.
struct Dispatch {
  RunFunc run;
  SERVICE_STATUS_HANDLE status = nullptr;
  RequestQueue requests;  // outlives every control the manager can still send
  base::Mutex mu;
  Status current ABSL_GUARDED_BY(mu);  // the status last reported
  base::Error err;                     // a failure inside ServiceMain, for Run to return
};
Dispatch* g_dispatch = nullptr;

void Report(Dispatch& d, const Status& s) {
  {
    base::MutexLock lock(d.mu);
    d.current = s;
  }
  SERVICE_STATUS ss{};
  ss.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  ss.dwCurrentState = s.state;
  ss.dwControlsAccepted = s.accepts;
  ss.dwWin32ExitCode = s.win32_exit_code;
  ss.dwServiceSpecificExitCode = s.service_specific_exit_code;
  ss.dwCheckPoint = s.check_point;
  ss.dwWaitHint = s.wait_hint;
  SetServiceStatus(d.status, &ss);
}

DWORD WINAPI OnControl(DWORD control, DWORD event_type, LPVOID, LPVOID context) {
  auto* d = static_cast<Dispatch*>(context);
  ChangeRequest r;
  r.cmd = control;
  r.event_type = event_type;
  {
    base::MutexLock lock(d->mu);
    r.current_status = d->current;
  }
  d->requests.Push(r);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  Dispatch& d = *g_dispatch;
  std::wstring name = Widen(kServiceName);
  d.status = RegisterServiceCtrlHandlerExW(name.c_str(), OnControl, &d);
  if (!d.status) {
    d.err = LastWinError();
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(Narrow(argv[i]));
  Handler h{d.run};
  auto [specific, code] = h.Execute(args, d.requests, [&](const Status& s) { Report(d, s); });
  // After the stopped report the manager may end the process at any moment; nothing follows.
  Report(d, StoppedStatus(specific, code));
}

}  // namespace

base::Error Run(RunFunc run) {
  Dispatch d;
  d.run = std::move(run);
  g_dispatch = &d;
  std::wstring name = Widen(kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  base::Error err;
  if (!StartServiceCtrlDispatcherW(table)) err = LastWinError();
  g_dispatch = nullptr;
  if (err) return err;
  return d.err;
}

}  // namespace zelqora::winsvc
