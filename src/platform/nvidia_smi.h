#pragma once
// Finding NVIDIA's nvidia-smi tool: the executable search path first (never the current folder),
// then a few fixed places where driver packages put it.
//
// On Windows those places are %SystemRoot%\System32\nvidia-smi.exe (current drivers) and
// %ProgramFiles%\NVIDIA Corporation\NVSMI\nvidia-smi.exe (older ones). On Linux they are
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
