/*
 * Runs the path helpers over tables of inputs and over a changed environment. WindowsJoin and
 * DirOf work on text alone, so their cases need no files. The DataRoot test changes ProgramData
 * for the whole process and leaves it to EnvGuard to put the old state back when the test ends,
 * even after a failed check.
 */
#include "platform/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

TEST(WindowsJoin, CleansLikeWindowsPaths) {
  // In the last row the first ".." cancels "relative", and the second has nothing left to cancel
  // and stays, giving "..\x". Under a root such a ".." is dropped instead, so "C:\.." with "x"
  // gives "C:\x".
  struct Case {
    std::vector<std::string> in;
    const char* want;
  } cases[] = {
      {{"C:\\ProgramData", "Zelqora"}, "C:\\ProgramData\\Zelqora"},
      {{"C:\\ProgramData\\", "Zelqora"}, "C:\\ProgramData\\Zelqora"},
      {{"C:\\ProgramData\\\\", "Zelqora", "logs", "agent.log"},
       "C:\\ProgramData\\Zelqora\\logs\\agent.log"},
      {{"C:/ProgramData/", "./Zelqora"}, "C:\\ProgramData\\Zelqora"},
      {{"C:\\a\\b\\..", "c"}, "C:\\a\\c"},
      {{"C:\\..", "x"}, "C:\\x"},
      {{"D:\\data\\", ""}, "D:\\data"},
      {{"\\\\server\\share", "Zelqora"}, "\\\\server\\share\\Zelqora"},
      {{"relative", "..", "..", "x"}, "..\\x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WindowsJoin(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(DirOf, KeepsWhatComesBeforeTheLastSeparator) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/var/lib/zelqora/state.json", "/var/lib/zelqora"},
      {"/state.json", "/"},
      {"state.json", "."},
      {"", "."},
      {"a//b", "a/"},  // as written: not cleaned
      {"dir/", "dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(DirOf(c.in), c.want) << c.in;
}

class EnvGuard {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the guard; a string literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may invalidate what getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was unset is unset again, not left empty.
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataRoot, FollowsProgramData) {
  EnvGuard guard("ProgramData");
  // The trailing slash must not show up doubled in the joined paths.
  setenv("ProgramData", "/srv/pd/", 1);
  EXPECT_EQ(DataRoot(), "/srv/pd/Zelqora");
  EXPECT_EQ(DefaultStatePath(), "/srv/pd/Zelqora/state.json");
  EXPECT_EQ(DefaultLogPath(), "/srv/pd/Zelqora/logs/agent.log");
  EXPECT_EQ(DefaultWALDir(), "/srv/pd/Zelqora/wal");
  EXPECT_EQ(DefaultTokenPath(), "/srv/pd/Zelqora/token");
  EXPECT_EQ(DefaultConfigPath(), "/srv/pd/Zelqora/vm-agent.yaml");
  // An empty value counts as unset.
  setenv("ProgramData", "", 1);
  EXPECT_EQ(DataRoot(), "/var/lib/zelqora");
  unsetenv("ProgramData");
  EXPECT_EQ(DefaultStatePath(), "/var/lib/zelqora/state.json");
  // The Windows rule, computed the same way everywhere.
  EXPECT_EQ(WindowsJoin({"C:\\ProgramData", "Zelqora", "state.json"}),
            "C:\\ProgramData\\Zelqora\\state.json");
}

}  // namespace
}  // namespace zelqora::platform
