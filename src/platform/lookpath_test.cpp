#include "platform/lookpath.h"

#include <set>

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

PathSearch Fake(std::string path, bool windows, std::set<std::string> files) {
  PathSearch s;
  s.path_env = std::move(path);
  s.windows = windows;
  s.is_executable = [files = std::move(files)](const std::string& p) { return files.count(p) > 0; };
  return s;
}

TEST(SearchPath, PosixTable) {
  struct Case {
    const char* path;
    std::set<std::string> files;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"/a:/b", {"/b/tool"}, "/b/tool"},
      {"/a:/b", {"/a/tool", "/b/tool"}, "/a/tool"},
      // Empty and relative entries name the current folder or depend on it: skipped, even when
      // a matching file is there.
      {":/b", {"tool", "./tool"}, nullptr},
      {"::", {"tool", "./tool", "/tool"}, nullptr},
      {"bin:/b", {"bin/tool", "/b/tool"}, "/b/tool"},
      {".:/b", {"./tool"}, nullptr},
      {"", {"tool"}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = SearchPath("tool", Fake(c.path, false, c.files));
    if (c.want) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      EXPECT_FALSE(got) << c.path << " gave " << got.value_or("");
    }
  }
}

TEST(SearchPath, WindowsTable) {
  struct Case {
    const char* name;
    const char* path;
    const char* pathext;
    std::set<std::string> files;
    const char* want;
  } cases[] = {
      {"nvidia-smi",
       "C:\\Windows\\System32;C:\\bin",
       "",
       {"C:\\bin\\nvidia-smi.exe"},
       "C:\\bin\\nvidia-smi.exe"},
      // PATHEXT order decides between two extensions in one folder.
      {"nvidia-smi",
       "C:\\bin",
       ".COM;.EXE",
       {"C:\\bin\\nvidia-smi.EXE", "C:\\bin\\nvidia-smi.COM"},
       "C:\\bin\\nvidia-smi.COM"},
      // A bare name without an extension is not run.
      {"nvidia-smi", "C:\\bin", "", {"C:\\bin\\nvidia-smi"}, nullptr},
      // Quoted entries are unquoted.
      {"nvidia-smi",
       "\"C:\\Program Files\\NVIDIA\";C:\\x",
       "",
       {"C:\\Program Files\\NVIDIA\\nvidia-smi.exe"},
       "C:\\Program Files\\NVIDIA\\nvidia-smi.exe"},
      // Relative folders, drive-relative paths and empty entries never count.
      {"nvidia-smi",
       ";bin;C:bin;.",
       "",
       {"bin\\nvidia-smi.exe", "C:bin\\nvidia-smi.exe", "nvidia-smi.exe"},
       nullptr},
      // A name that already has a listed extension is tried as it is.
      {"tool.exe", "D:\\t", "", {"D:\\t\\tool.exe"}, "D:\\t\\tool.exe"},
      {"nvidia-smi",
       "\\\\server\\share\\bin",
       "",
       {"\\\\server\\share\\bin\\nvidia-smi.exe"},
       "\\\\server\\share\\bin\\nvidia-smi.exe"},
  };
  for (const auto& c : cases) {
    PathSearch s = Fake(c.path, true, c.files);
    s.pathext = c.pathext;
    auto got = SearchPath(c.name, s);
    if (c.want) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      EXPECT_FALSE(got) << c.path << " gave " << got.value_or("");
    }
  }
}

TEST(IsAbsPath, Table) {
  EXPECT_TRUE(IsAbsPath("/usr/bin", false));
  EXPECT_FALSE(IsAbsPath("usr/bin", false));
  EXPECT_FALSE(IsAbsPath("", false));
  EXPECT_TRUE(IsAbsPath("C:\\x", true));
  EXPECT_TRUE(IsAbsPath("c:/x", true));
  EXPECT_TRUE(IsAbsPath("\\\\srv\\share", true));
  EXPECT_FALSE(IsAbsPath("C:x", true));
  EXPECT_FALSE(IsAbsPath("\\x", true));  // rooted on the current drive: depends on it
  EXPECT_FALSE(IsAbsPath("x", true));
}

}  // namespace
}  // namespace zelqora::platform
