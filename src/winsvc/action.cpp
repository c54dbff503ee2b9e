// The service action words and their dispatch; the same on every platform.
#include <array>

#include "base/quote.h"
#include "platform/cmdline.h"
#include "platform/environment.h"
#include "winsvc/eventlog.h"
#include "winsvc/winsvc.h"

namespace zelqora::winsvc {

base::Result<std::string> ParseServiceAction(std::string_view action) {
  static constexpr std::array<std::string_view, 5> kActions = {"install", "uninstall", "start",
                                                               "stop", "run"};
  for (auto a : kActions) {
    if (action == a) return std::string(a);
  }
  return base::Error::New("unknown service action " + base::Quote(action));
}

base::Error DispatchServiceAction(const std::string& action, const std::string& config_path,
                                  const std::string& account, const RunAgentFunc& run_agent,
                                  ProgramPath& program) {
  auto parsed = ParseServiceAction(action);
  if (!parsed) return parsed.error();
  const std::string& a = *parsed;
  if (a == "run") {
    return Run([&](const base::Context& stop) { return run_agent(stop, config_path); });
  }
  if (a == "start") return Start();
  if (a == "stop") return Stop();
  if (a == "install") {
    auto exe = program.Get();
    if (!exe) return exe.error();
    // The manager starts the service in the system folder: a relative path would point there.
    auto config = platform::AbsolutePath(config_path);
    if (!config) return config.error();
    // The Event Log source names this program as the holder of its message table; written
    // first, so that it is there even when a last setting of the service fails.
    base::Error source_err = AddEventSource(kServiceName, *exe);
    if (base::Error err = Install(*exe, *config, account)) return err;
    return source_err ? base::Wrap("event log source", source_err) : base::Error{};
  }
  if (a == "uninstall") {
    base::Error err = Uninstall();
    base::Error source_err = RemoveEventSource(kServiceName);
    if (err) return err;
    return source_err ? base::Wrap("event log source", source_err) : base::Error{};
  }
  return base::Error::New("unsupported service action " + base::Quote(a));
}

bool IsServiceManagerParent(std::string_view parent_image, uint32_t parent_session) {
  constexpr std::string_view kManager = "services.exe";
  if (parent_session != 0 || parent_image.size() != kManager.size()) return false;
  for (size_t i = 0; i < kManager.size(); ++i) {
    char c = parent_image[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kManager[i]) return false;
  }
  return true;
}

const base::Error& ErrNotAvailable() {
  static const base::Error kE =
      base::Error::New("Windows service control is not available on this platform");
  return kE;
}

std::string ServiceCommandLine(const std::string& exe_path, const std::string& config_path) {
  return platform::ComposeCommandLine({exe_path, "--config", config_path});
}

std::string ServiceAccount(const std::string& account) {
  return account.empty() ? std::string(kVirtualAccount) : account;
}

}  // namespace zelqora::winsvc
