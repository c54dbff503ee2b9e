// zelqora-agent: samples the machine on an interval and streams the figures to a collector.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/log.h"
#include "bootstrap/bootstrap.h"
#include "cmd/zelqora-agent/check.h"
#include "cmd/zelqora-agent/logging.h"
#include "cmd/zelqora-agent/options.h"
#include "cmd/zelqora-agent/run.h"
#include "cmd/zelqora-agent/signals.h"
#include "platform/data_root.h"
#include "platform/environment.h"
#include "platform/paths.h"
#include "transport/channel_args.h"
#include "winsvc/eventlog.h"
#include "winsvc/winsvc.h"

using namespace zelqora;

namespace {

// The fatal line, also as an error event (a service's only trace an administrator may look at).
[[noreturn]] void Fatal(winsvc::EventLog& events, const std::string& line) {
  events.Report(winsvc::Event::kFailed, line);
  ZLOG_FATAL("{}", line);
}

}  // namespace

int main(int argc, char** argv) {
  // Debian builds Abseil without NDEBUG, which leaves its lock-order graph on: every lock gRPC
  // takes (several per batch, and on each of its timer threads' wake-ups) then updates a
  // process-wide graph under a global lock. That is a debugging aid; off, the agent spends about
  // a fifth less CPU per cycle.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const std::string grpc_note = transport::ConfigureGRPCProcess();
  // Paths from the command line and the environment must be exact: one that cannot be read as
  // text is refused before anything uses it.
  auto args = platform::ProgramArguments(argc, argv);
  if (!args.ok()) {
    std::fprintf(stderr, "zelqora-agent: %s\n", args.error().Message().c_str());
    return 2;
  }
  if (base::Error err = platform::CheckPathEnvironment()) {
    std::fprintf(stderr, "zelqora-agent: %s\n", err.Message().c_str());
    return 2;
  }
  cmd::Options opts;
  opts.config = platform::DefaultConfigPath();
  const cmd::Options defaults = opts;
  cmd::ParseOutcome parsed = cmd::ParseOptions(*args, opts);
  if (parsed.kind == cmd::ParseOutcome::kHelp) {
    std::fputs(cmd::Usage(defaults).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == cmd::ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), cmd::Usage(defaults).c_str());
    return 2;
  }

  if (opts.version) {
    std::printf("zelqora-agent version %s\n", cmd::kVersion);
    return 0;
  }

  if (opts.check) {
    std::string report;
    const int status = cmd::RunCheck(opts.config, report);
    std::fputs(report.c_str(), stdout);
    return status;
  }

  const bool is_service = winsvc::IsWindowsService();

  // The data root is the agent's, or is set aside and made anew, before anything lands in it
  // (the log folder first); the outcome is logged once the log is set up. Only runs of the agent
  // touch it. The installed service's account stays on the list whoever runs the agent, so that
  // a run from a console and the service agree on it.
  std::vector<std::string> root_accounts;
  if (auto account = winsvc::InstalledServiceAccount()) root_accounts.push_back(*account);
  base::Result<platform::PreparedDataRoot> root = platform::PreparedDataRoot{};
  if (opts.service.empty() || opts.service == "run") {
    root = platform::PrepareDataRoot(platform::DataRoot(), root_accounts);
  }

  // A service's start, end and fatal errors go to the Event Log too.
  const bool service_mode = is_service || opts.service == "run";
  winsvc::EventLog& events = service_mode ? winsvc::SystemEventLog() : winsvc::NoEventLog();
  auto fatal = [&](const std::string& line) { Fatal(events, line); };
  auto run_reported = [&](const base::Context& stop, const std::string& config) {
    return winsvc::RunReported(
        stop, [&](const base::Context& s) { return cmd::RunAgent(s, config); }, events,
        cmd::kVersion,
        [](const base::Error& e) { return e.Is(bootstrap::ErrCredentialsRevoked()); });
  };

  // A root that cannot be made safe is never used, not even for the log; the Event Log is the
  // administrator's only trace then, whoever started the agent.
  auto check_root = [&](const base::Result<platform::PreparedDataRoot>& r) {
    if (!r.ok()) Fatal(winsvc::SystemEventLog(), platform::DataRootFailedLine(r.error()));
    if (!r->set_aside_as.empty()) {
      const std::string line = platform::DataRootSetAsideLine(platform::DataRoot(), *r);
      ZLOG("{}", line);
      winsvc::SystemEventLog().Report(winsvc::Event::kDataRootSetAside, line);
    }
  };
  if (!root.ok()) check_root(root);

  std::shared_ptr<cmd::LogCloser> log_file;
  if (service_mode) {
    auto closer = cmd::ConfigureLogging(platform::DefaultLogPath());
    if (!closer.ok()) fatal(fmt::format("configure service logging: {}", closer.error()));
    log_file = *closer;
  }
  auto close_log = [&] {
    if (log_file) log_file->Close();
  };

  ZLOG("zelqora-agent version {} starting", cmd::kVersion);
  if (!grpc_note.empty()) ZLOG("{}", grpc_note);
  check_root(root);

  if (!opts.service.empty()) {
    base::Error err = winsvc::DispatchServiceAction(opts.service, opts.config, opts.service_account,
                                                    run_reported);
    if (err) fatal(fmt::format("service {} failed: {}", opts.service, err));
    if (opts.service == "install") {
      // The service's account needs the data root; nobody else does.
      check_root(platform::PrepareDataRoot(platform::DataRoot(),
                                           {winsvc::ServiceAccount(opts.service_account)}));
    }
    ZLOG("service {} completed", opts.service);
    close_log();
    return 0;
  }

  if (!is_service) {
    cmd::SignalWatch& watch = cmd::SignalWatch::Start();
    base::Error err = cmd::RunAgent(watch.Context(), opts.config);
    if (err && !err.Is(base::ErrCanceled())) {
      if (!err.Is(bootstrap::ErrCredentialsRevoked())) {
        ZLOG_FATAL("zelqora-agent failed: {}", err);
      }
      ZLOG("bootstrap stopped: {}", err);
      // A revoked agent needs an administrator, whoever started it.
      winsvc::SystemEventLog().Report(winsvc::Event::kRevoked, err.Message());
    }
    watch.Release();
    close_log();
    return 0;
  }

  base::Error err =
      winsvc::Run([&](const base::Context& stop) { return run_reported(stop, opts.config); });
  if (err) fatal(fmt::format("Windows service failed: {}", err));
  close_log();
  return 0;
}
