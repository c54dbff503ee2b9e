#pragma once
// The Windows service "zelqora-vm-agent": the service action words of the command line,
// installing, removing, starting and stopping the service through the Service Control Manager,
// telling whether this process was started by it, and running the agent as the service.
//
//   // main, for a non-empty "service" option:
//   base::Error err = winsvc::DispatchServiceAction(action, config_path, account, cmd::RunAgent);
//   // main, when started by the Service Control Manager:
//   base::Error err = winsvc::Run([&](const base::Context& stop) {
//     return cmd::RunAgent(stop, config_path);
//   });
//
// This package knows nothing of the agent itself; main hands it the function that runs it.
// ParseServiceAction, the service body (handler::Execute) and the command-line quoting work on
// every platform. Elsewhere than on Windows, IsWindowsService answers no and every other
// operation fails with ErrNotAvailable().
//
// Errors of the Service Control Manager are returned unchanged (the system's message, the code
// reachable with platform::WinErrorCodeOf on Windows).

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace zelqora::winsvc {

inline constexpr const char* kServiceName = "zelqora-vm-agent";
inline constexpr const char* kDisplayName = "Zelqora VM Monitoring Agent";
inline constexpr const char* kDescription = "Streams VM metrics to the Zelqora metrics collector.";
// The virtual service account used when the caller names none; it needs no password.
inline constexpr const char* kVirtualAccount = "NT SERVICE\\zelqora-vm-agent";

// Recovery: three restarts, each after this delay, counted within the reset period.
inline constexpr uint32_t kRestartDelayMs = 10000;
inline constexpr uint32_t kFailureResetSecs = 60;
inline constexpr int kRestartActions = 3;

// Service states, accepted controls and control codes, with the values of the Windows API (the
// service body runs and is tested on every platform).
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;

// Runs the agent until `stop` is cancelled; returns its error or none.
using RunFunc = std::function<base::Error(const base::Context& stop)>;
// runAgent of the entry point: the stop signal and the configuration path.
using RunAgentFunc =
    std::function<base::Error(const base::Context& stop, const std::string& config)>;

// One status report to the Service Control Manager.
struct Status {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  bool operator==(const Status&) const = default;
};

// One control request from the Service Control Manager, with the status last reported.
struct ChangeRequest {
  uint32_t cmd = 0;
  uint32_t event_type = 0;
  Status current_status;
};

// The queue of incoming control requests. The control handler pushes from the dispatcher's
// task; Execute takes them in order, and is also woken when the run function has ended.
class RequestQueue {
 public:
  void Push(ChangeRequest r);
  // Ends the wait of Next for good (the run function has returned).
  void Wake();
  // The next request, or nullopt once Wake has been called and no request is waiting.
  std::optional<ChangeRequest> Next();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<ChangeRequest> q_ ABSL_GUARDED_BY(mu_);
  bool woken_ ABSL_GUARDED_BY(mu_) = false;
};

// The reports Execute sends.
Status StartingStatus();
Status RunningStatus();
Status StoppingStatus();
// The final report after Execute returned: exit code 0 clears both codes; a service-specific
// code goes into ServiceSpecificExitCode with ERROR_SERVICE_SPECIFIC_ERROR as the Win32 code;
// any other code is the Win32 code.
Status StoppedStatus(bool service_specific, uint32_t code);

// The service body.
struct Handler {
  RunFunc run;

  // Reports Starting, starts `run` on a task of its own with a fresh stop signal, reports
  // Running (stop and shutdown accepted), then waits for a control request or the run's end.
  // Stop or shutdown: reports Stopping, cancels the stop signal, waits for the run to return
  // and yields exit code 0. The run ending by itself: cancels, reports Stopping and yields the
  // service-specific exit code 1 for an error other than the cancellation, else 0. Interrogate
  // re-sends the status that came with it; other controls are ignored. `args` is not used.
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, RequestQueue& requests,
                                    const std::function<void(const Status&)>& changes);
};

// "install", "uninstall", "start", "stop" or "run", exactly; anything else fails with "unknown
// service action %q".
base::Result<std::string> ParseServiceAction(std::string_view action);

// Where the program that Install registers is.
class ProgramPath {
 public:
  virtual ~ProgramPath() = default;
  virtual base::Result<std::string> Get() = 0;
};
// The full path of the running program; elsewhere than on Windows it fails with
// ErrNotAvailable().
ProgramPath& RunningProgram();

// Performs the "service" option of the command line: the action checked by ParseServiceAction
// (its error returned unchanged), then "run" -> Run with a run function calling run_agent with
// the handler's stop signal and `config_path`; "start" -> Start; "stop" -> Stop; "install" ->
// Install with the full path `program` gives and `config_path` made absolute (the service
// starts in the system folder); "uninstall" -> Uninstall.
base::Error DispatchServiceAction(const std::string& action, const std::string& config_path,
                                  const std::string& account, const RunAgentFunc& run_agent,
                                  ProgramPath& program = RunningProgram());

// The service's command line: the program, "--config" and the configuration path, each element
// quoted by the Windows convention.
std::string ServiceCommandLine(const std::string& exe_path, const std::string& config_path);

// The account Install uses: `account`, or the virtual service account when that is empty.
std::string ServiceAccount(const std::string& account);

// Creates the service with its settings (account: `account` or the virtual service account,
// never a password), then its recovery actions, then recovery on non-crash failures. A failure
// after creation leaves the service created.
base::Error Install(const std::string& exe_path, const std::string& config_path,
                    const std::string& account);
// The account the installed service runs as, as the Service Control Manager stores it
// ("LocalSystem", "NT SERVICE\\zelqora-vm-agent", ...); nullopt when no such service is installed
// or it cannot be read.
std::optional<std::string> InstalledServiceAccount();
// Sends a stop (ignoring its outcome) and deletes the service without waiting.
base::Error Uninstall();
// Starts the service; does not wait for it to run.
base::Error Start();
// Sends the stop control; does not wait for the service to stop.
base::Error Stop();

// Opened handles on the manager and the service; the caller closes the service handle, then
// the manager's.
struct ServiceHandles {
  void* service = nullptr;
  void* manager = nullptr;
};
base::Result<ServiceHandles> OpenService();

// Whether the Service Control Manager started this process: the parent process is
// "services.exe" (any letter case) in session 0. A failure of the check counts as no.
bool IsWindowsService();
// The test behind IsWindowsService, on the parent's image name and session.
bool IsServiceManagerParent(std::string_view parent_image, uint32_t parent_session);

// Runs the service dispatcher for "zelqora-vm-agent" with a handler holding `run`; blocks until
// the service has stopped. Fails at once when the process was not started as the service.
base::Error Run(RunFunc run);

// The error of every service operation on a platform other than Windows.
const base::Error& ErrNotAvailable();

}  // namespace zelqora::winsvc
