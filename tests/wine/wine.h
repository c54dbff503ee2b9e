#pragma once
// Runs the Windows agent (zelqora-agent.exe) under Wine from Linux tests: where Wine, its
// prefix and the program are, Linux paths as Windows sees them (Wine's Z: drive is /), short
// Windows commands run to completion, and the data root that %ProgramData% names.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace zelqora::wine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set by scripts/test-windows-agent: WINE (a wine64 binary), WINEPREFIX (initialised with
// wineboot -i), ZELQORA_WINDOWS_AGENT_EXE (the program under test), ZELQORA_WINDOWS_MSI and
// ZELQORA_WINDOWS_UPGRADE_MSI (its installer, and one of a higher version).
struct WineSetup {
  std::string wine;
  std::string wineserver;
  fs::path prefix;
  fs::path agent_exe;
  // ZELQORA_WINDOWS_MSI and ZELQORA_WINDOWS_UPGRADE_MSI: the program's MSI and one of a higher
  // version (empty when not given; the installer tests then fail and say so).
  fs::path msi;
  fs::path upgrade_msi;
  // Empty when complete, else what is missing.
  std::string missing;

  static const WineSetup& Get();
  // The environment of every Wine process: the prefix, no display, quiet, UTF-8 file names.
  std::map<std::string, std::string> Env() const;
};

// "/tmp/a b/c" -> "Z:\tmp\a b\c".
std::string WindowsPath(const fs::path& linux_path);

struct Ran {
  std::optional<int> status;  // nullopt when it did not end within the time allowed
  std::string output;
};

// Runs `args` (a Windows program and its arguments) under Wine and waits for it, at most
// `timeout`; its output goes to `log` as well.
Ran RunWine(std::vector<std::string> args, const fs::path& log,
            std::chrono::milliseconds timeout = 60s);

// Starts a Windows program under Wine without waiting, with `env` added to its environment.
std::unique_ptr<e2e::Process> StartWine(std::vector<std::string> args, const fs::path& output,
                                        std::map<std::string, std::string> env = {});

// Starts a Wine server that stays up between the tests' programs (with services.exe), or
// replaces the running one; StopWineServer ends it and every Windows process with it.
void StartWineServer();
void StopWineServer();

// Points %ProgramData% of the Windows processes started from now on at `dir`. Wine sets the
// variable from the registry (ProfileList) for every process, whatever the caller's
// environment holds, so the registry is where it changes. Services get theirs from "Public",
// read when services.exe starts: `for_services` sets that too and restarts the Wine server.
void SetProgramData(const fs::path& dir, const fs::path& log, bool for_services = false);

// Adds a DER certificate to (or removes it from) the local machine's "Trusted Root
// Certification Authorities" store, the registry store that Wine's crypt32 keeps beside the
// Linux system's roots. Returns the certificate's SHA-1 thumbprint, the store's key for it.
std::string TrustRootCertificate(const std::string& der, const fs::path& log);
void DistrustRootCertificate(const std::string& thumbprint, const fs::path& log);

}  // namespace zelqora::wine
