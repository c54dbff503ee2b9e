// The service action words and their dispatch; the same on every platform.
#include <array>

#include "base/quote.h"
#include "platform/cmdline.h"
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

base::Error dispatchServiceAction(const std::string& action, const std::string& configPath,
                                  const std::string& account, const RunAgentFunc& runAgent) {
  auto parsed = ParseServiceAction(action);
  if (!parsed) return parsed.error();
  const std::string& a = *parsed;
  if (a == "run") {
    return Run([&](const base::Context& stop) { return runAgent(stop, configPath); });
  }
  if (a == "start") return Start();
  if (a == "stop") return Stop();
  if (a == "install") {
    auto exe = executablePathFn();
    if (!exe) return exe.error();
    return Install(*exe, configPath, account);
  }
  if (a == "uninstall") return Uninstall();
  return base::Error::New("unsupported service action " + base::Quote(a));
}

bool isServiceManagerParent(std::string_view parentImage, uint32_t parentSession) {
  constexpr std::string_view kManager = "services.exe";
  if (parentSession != 0 || parentImage.size() != kManager.size()) return false;
  for (size_t i = 0; i < kManager.size(); ++i) {
    char c = parentImage[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kManager[i]) return false;
  }
  return true;
}

const base::Error& ErrNotAvailable() {
  static const base::Error e =
      base::Error::New("Windows service control is not available on this platform");
  return e;
}

std::string ServiceCommandLine(const std::string& exePath, const std::string& configPath) {
  return platform::ComposeCommandLine({exePath, "--config", configPath});
}

std::string ServiceAccount(const std::string& account) {
  return account.empty() ? std::string(kVirtualAccount) : account;
}

}  // namespace zelqora::winsvc
