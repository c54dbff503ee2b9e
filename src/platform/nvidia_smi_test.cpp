/*
 * Checks where nvidia-smi is looked for, and in what order, against a made-up machine, so the
 * Windows and Linux rules both run on any host. Fake builds that machine from a PATH value, a map
 * of environment variables and a set of existing files. The table tests pass it to
 * LocateNvidiaSMIIn and compare both halves of the returned pair, while one test reads the
 * candidate list directly.
 */
#include "platform/nvidia_smi.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

// `files` holds full paths that must match character for character, letter case included.
// `pathext` stays empty, so Windows searches use the default extensions and the bare name can
// match "C:\drv\nvidia-smi.exe".
NvidiaSMIEnv Fake(bool windows, std::string path, std::map<std::string, std::string> vars,
                  std::set<std::string> files) {
  NvidiaSMIEnv env;
  env.search.path_env = std::move(path);
  env.search.windows = windows;
  // Both predicates consult this one set, so a file exists for the PATH search and for the fixed
  // places alike, and only the order of the look-up decides which wins. Shared ownership keeps the
  // set alive after Fake returns.
  auto shared = std::make_shared<std::set<std::string>>(std::move(files));
  env.search.is_executable = [shared](const std::string& p) { return shared->count(p) > 0; };
  env.is_file_not_dir = [shared](const std::string& p) { return shared->count(p) > 0; };
  env.getenv = [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    // An unset variable reads as an empty string, the same as one set to nothing.
    return it == vars.end() ? std::string() : it->second;
  };
  return env;
}

// In the first row both copies exist: the System32 candidate matches before PATH is searched, so
// the copy in the tools folder is not reached. The rows without usable variables list relative
// files that a careless join would produce, and expect no match.
TEST(LocateNvidiaSMI, WindowsTable) {
  struct Case {
    const char* what;
    std::string path;
    std::map<std::string, std::string> vars;
    std::set<std::string> files;
    std::string want;  // empty: not found
  } cases[] = {
      // A folder on the machine's PATH that users can write to must not win over the driver's.
      {"System32 before a planted copy on the search path",
       "C:\\Users\\Public\\tools",
       {{"SystemRoot", "C:\\Windows"}},
       {"C:\\Users\\Public\\tools\\nvidia-smi.exe", "C:\\Windows\\System32\\nvidia-smi.exe"},
       "C:\\Windows\\System32\\nvidia-smi.exe"},
      {"NVSMI before a planted copy on the search path",
       "C:\\Users\\Public\\tools",
       {{"SystemRoot", "C:\\Windows"}, {"ProgramFiles", "C:\\Program Files"}},
       {"C:\\Users\\Public\\tools\\nvidia-smi.exe",
        "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe"},
       "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe"},
      {"search path only when neither fixed place holds it",
       "C:\\drv",
       {{"SystemRoot", "C:\\Windows"}, {"ProgramFiles", "C:\\Program Files"}},
       {"C:\\drv\\nvidia-smi.exe"},
       "C:\\drv\\nvidia-smi.exe"},
      {"SystemRoot candidate",
       "C:\\other",
       {{"SystemRoot", "C:\\Windows"}},
       {"C:\\Windows\\System32\\nvidia-smi.exe"},
       "C:\\Windows\\System32\\nvidia-smi.exe"},
      {"ProgramFiles candidate",
       "",
       {{"SystemRoot", "C:\\Windows"}, {"ProgramFiles", "C:\\Program Files"}},
       {"C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe"},
       "C:\\Program Files\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe"},
      {"unset variables give no relative candidates",
       "",
       {},
       {"System32\\nvidia-smi.exe", "NVIDIA Corporation\\NVSMI\\nvidia-smi.exe"},
       ""},
      {"empty variables likewise",
       "",
       {{"SystemRoot", ""}, {"ProgramFiles", ""}},
       {"System32\\nvidia-smi.exe", "\\System32\\nvidia-smi.exe"},
       ""},
      {"current folder never", ".;", {}, {"nvidia-smi.exe", ".\\nvidia-smi.exe"}, ""},
  };
  for (const auto& c : cases) {
    auto [path, found] = LocateNvidiaSMIIn(Fake(true, c.path, c.vars, c.files));
    // An empty `want` stands for a miss, so `found` must be false and the path empty as well.
    EXPECT_EQ(found, !c.want.empty()) << c.what;
    EXPECT_EQ(path, c.want) << c.what;
  }
}

TEST(LocateNvidiaSMI, WindowsCandidatesInOrder) {
  // SystemRoot ends in a backslash here, and the expected path still has a single one before
  // System32. The file set is empty because candidates are listed without checking that they
  // exist.
  auto env = Fake(true, "", {{"SystemRoot", "C:\\Windows\\"}, {"ProgramFiles", "D:\\PF"}}, {});
  EXPECT_EQ(NvidiaSMICandidates(env),
            (std::vector<std::string>{"C:\\Windows\\System32\\nvidia-smi.exe",
                                      "D:\\PF\\NVIDIA Corporation\\NVSMI\\nvidia-smi.exe"}));
}

// The order is the reverse of Windows: in the first row /opt/x wins through PATH although the
// fixed /usr/bin copy exists too.
TEST(LocateNvidiaSMI, LinuxTable) {
  struct Case {
    const char* what;
    std::string path;
    std::set<std::string> files;
    std::string want;
  } cases[] = {
      {"search path",
       "/opt/x:/usr/bin",
       {"/opt/x/nvidia-smi", "/usr/bin/nvidia-smi"},
       "/opt/x/nvidia-smi"},
      {"fixed place with a stripped PATH",
       "",
       {"/usr/local/nvidia/bin/nvidia-smi"},
       "/usr/local/nvidia/bin/nvidia-smi"},
      {"fixed places in order",
       "/nothing",
       {"/usr/lib/wsl/lib/nvidia-smi", "/usr/bin/nvidia-smi"},
       "/usr/bin/nvidia-smi"},
      {"relative PATH entry ignored", "bin:.", {"bin/nvidia-smi", "./nvidia-smi"}, ""},
      {"Windows variables mean nothing here", "", {"C:\\Windows\\System32\\nvidia-smi.exe"}, ""},
  };
  for (const auto& c : cases) {
    // SystemRoot is set for each row, so the last one would find its System32 file if Windows
    // candidates were tried on Linux.
    auto [path, found] =
        LocateNvidiaSMIIn(Fake(false, c.path, {{"SystemRoot", "C:\\Windows"}}, c.files));
    EXPECT_EQ(found, !c.want.empty()) << c.what;
    EXPECT_EQ(path, c.want) << c.what;
  }
}

}  // namespace
}  // namespace zelqora::platform
