/*
 * Runs AbsolutePath against the process's real current folder and SetEnvUnlessSet against a real
 * environment variable, each through a table of cases.
 */
#include "platform/environment.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace zelqora::platform {
namespace {

TEST(EnvironmentTest, AbsolutePathAgainstTheCurrentFolder) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here(cwd);
  // In the second case ".." cancels "sub" and "." drops, which leaves x.yaml right under the
  // current folder.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"vm-agent.yaml", here + "/vm-agent.yaml"},
      {"sub/.././x.yaml", here + "/x.yaml"},
      {"/etc//zelqora/./vm-agent.yaml", "/etc/zelqora/vm-agent.yaml"},
  };
  for (const auto& c : cases) {
    auto got = AbsolutePath(c.in);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// What an administrator set, even to nothing, stays; only an unset variable takes the value.
TEST(EnvironmentTest, SetEnvUnlessSetKeepsWhatIsSet) {
  struct Case {
    const char* before;  // nullptr: unset
    const char* want;
  } cases[] = {{nullptr, "0"}, {"", ""}, {"5000", "5000"}};
  const char* name = "ZELQORA_ENVIRONMENT_TEST_VARIABLE";
  for (const auto& c : cases) {
    // Each round sets its own starting state, since the one before leaves the variable set.
    if (c.before) {
      ::setenv(name, c.before, 1);
    } else {
      ::unsetenv(name);
    }
    SetEnvUnlessSet(name, "0");
    // Read with getenv because LookupEnv would answer an unset variable with an empty string too.
    const char* got = std::getenv(name);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.want) << (c.before ? c.before : "(unset)");
  }
  ::unsetenv(name);
}

}  // namespace
}  // namespace zelqora::platform
