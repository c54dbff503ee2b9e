#include "platform/nvidia_smi.h"

#include <optional>

#include "platform/paths.h"

namespace zelqora::platform {

std::vector<std::string> NvidiaSMICandidates(const NvidiaSMIEnv& env) {
  std::vector<std::string> out;
  if (env.search.windows) {
    // `getenv` is called only in this Windows branch and must be set there, since an empty
    // std::function throws when called.
    if (std::string root = env.getenv("SystemRoot"); !root.empty()) {
      out.push_back(WindowsJoin({root, "System32", "nvidia-smi.exe"}));
    }
    if (std::string pf = env.getenv("ProgramFiles"); !pf.empty()) {
      out.push_back(WindowsJoin({pf, "NVIDIA Corporation", "NVSMI", "nvidia-smi.exe"}));
    }
    return out;
  }
  return {"/usr/bin/nvidia-smi", "/usr/local/nvidia/bin/nvidia-smi", "/usr/lib/wsl/lib/nvidia-smi"};
}

std::pair<std::string, bool> LocateNvidiaSMIIn(const NvidiaSMIEnv& env) {
  auto fixed = [&]() -> std::optional<std::string> {
    for (const auto& c : NvidiaSMICandidates(env)) {
      if (env.is_file_not_dir && env.is_file_not_dir(c)) return c;
    }
    return std::nullopt;
  };
  // The Windows service runs the tool as SYSTEM, and the machine's PATH may hold a folder that
  // ordinary users can write to (many installers add one): a planted nvidia-smi.exe there would
  // run with the service's rights. The places the driver installs to come first there.
  if (env.search.windows) {
    if (auto c = fixed()) return {*c, true};
  }
  if (auto found = SearchPath("nvidia-smi", env.search)) return {*found, true};
  if (!env.search.windows) {
    if (auto c = fixed()) return {*c, true};
  }
  return {"", false};
}

namespace {

class HostLocator final : public NvidiaSMILocator {
 public:
  std::pair<std::string, bool> Locate() const override {
    NvidiaSMIEnv env;
    env.search = HostPathSearch();
    env.getenv = [](const char* name) { return Getenv(name); };
    env.is_file_not_dir = IsFileNotDir;
    return LocateNvidiaSMIIn(env);
  }
};

}  // namespace

const NvidiaSMILocator& HostNvidiaSMILocator() {
  // Built once, on the first call; it holds no state, so callers can share it.
  static const HostLocator kLocator;
  return kLocator;
}

}  // namespace zelqora::platform
