#pragma once
// Finding NVIDIA's nvidia-smi tool in the executable search path (never the current folder) and
// a few fixed places where driver packages put it.
//
// On Windows the fixed places come first and PATH is searched only when neither holds the tool:
// %SystemRoot%\System32\nvidia-smi.exe (current drivers) and
// %ProgramFiles%\NVIDIA Corporation\NVSMI\nvidia-smi.exe (older ones), both writable by
// administrators only, while a folder on the machine's PATH may be writable by any user and the
// service runs the tool as SYSTEM. On Linux PATH comes first, then
// /usr/bin/nvidia-smi (distribution and NVIDIA packages), /usr/local/nvidia/bin/nvidia-smi
// (drivers mounted into a machine by GPU operators and cloud driver installers) and
// /usr/lib/wsl/lib/nvidia-smi (WSL 2); they matter when the agent runs with a stripped PATH.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/lookpath.h"

namespace zelqora::platform {

// Everything the look-up reads from the machine, so the rules of both platforms are tested
// everywhere.
struct NvidiaSMIEnv {
  PathSearch search;
  std::function<std::string(const char*)> getenv;           // "SystemRoot", "ProgramFiles"
  std::function<bool(const std::string&)> is_file_not_dir;  // for the fixed candidates
};

// The fixed candidates, in the order they are tried. A Windows candidate whose environment
// variable is unset or empty is left out, so no relative path is ever tried.
std::vector<std::string> NvidiaSMICandidates(const NvidiaSMIEnv& env);

// The look-up over a given environment: the tool's path and whether it was found.
std::pair<std::string, bool> LocateNvidiaSMIIn(const NvidiaSMIEnv& env);

// The look-up, as the GPU collector takes it at construction.
class NvidiaSMILocator {
 public:
  virtual ~NvidiaSMILocator() = default;
  // The tool's path and whether it was found.
  virtual std::pair<std::string, bool> Locate() const = 0;
};

// The look-up on this machine, reading PATH and the file system afresh on each call. Lives for
// the whole process.
const NvidiaSMILocator& HostNvidiaSMILocator();

}  // namespace zelqora::platform
