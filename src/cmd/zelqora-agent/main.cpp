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
#include "winsvc/winsvc.h"

using namespace zelqora;

int main(int argc, char** argv) {
  // Debian builds Abseil without NDEBUG, which leaves its lock-order graph on: every lock gRPC
  // takes (several per batch, and on each of its timer threads' wake-ups) then updates a
  // process-wide graph under a global lock. That is a debugging aid; off, the agent spends about
  // a fifth less CPU per cycle.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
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

  // The data root gets its own access list before anything lands in it (the log folder first);
  // a failure is logged once the log is set up. Only runs of the agent touch it.
  base::Error root_err;
  if (opts.service.empty() || opts.service == "run") {
    root_err = platform::PrepareDataRoot(platform::DataRoot());
  }

  std::shared_ptr<cmd::LogCloser> log_file;
  if (is_service || opts.service == "run") {
    auto closer = cmd::ConfigureLogging(platform::DefaultLogPath());
    if (!closer.ok()) ZLOG_FATAL("configure service logging: {}", closer.error());
    log_file = *closer;
  }
  auto close_log = [&] {
    if (log_file) log_file->Close();
  };

  ZLOG("zelqora-agent version {} starting", cmd::kVersion);
  if (root_err.Is(platform::ErrDataRootLink())) ZLOG_FATAL("unsafe data root: {}", root_err);
  if (root_err) ZLOG("access list of the data root not set: {}", root_err);

  if (!opts.service.empty()) {
    base::Error err = winsvc::DispatchServiceAction(opts.service, opts.config, opts.service_account,
                                                    cmd::RunAgent);
    if (err) ZLOG_FATAL("service {} failed: {}", opts.service, err);
    if (opts.service == "install") {
      // The service's account needs the data root; nobody else does.
      root_err = platform::PrepareDataRoot(platform::DataRoot(),
                                           {winsvc::ServiceAccount(opts.service_account)});
      if (root_err) ZLOG("access list of the data root not set: {}", root_err);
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
    }
    watch.Release();
    close_log();
    return 0;
  }

  base::Error err =
      winsvc::Run([&](const base::Context& stop) { return cmd::RunAgent(stop, opts.config); });
  if (err) ZLOG_FATAL("Windows service failed: {}", err);
  close_log();
  return 0;
}
