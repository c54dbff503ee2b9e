// Elsewhere than on Windows there is no Service Control Manager: the actions fail with one
// clear error, and no process is ever a Windows service.
#include "winsvc/winsvc.h"

namespace zelqora::winsvc {

namespace {

class NoProgramPath final : public ProgramPath {
 public:
  base::Result<std::string> Get() override { return ErrNotAvailable(); }
};

}  // namespace

ProgramPath& RunningProgram() {
  static NoProgramPath path;
  return path;
}

base::Error Install(const std::string&, const std::string&, const std::string&) {
  return ErrNotAvailable();
}
base::Error Uninstall() { return ErrNotAvailable(); }
base::Error Start() { return ErrNotAvailable(); }
base::Error Stop() { return ErrNotAvailable(); }
base::Result<ServiceHandles> OpenService() { return ErrNotAvailable(); }
bool IsWindowsService() { return false; }
std::optional<std::string> InstalledServiceAccount() { return std::nullopt; }
base::Error Run(RunFunc) { return ErrNotAvailable(); }

}  // namespace zelqora::winsvc
