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

}  // namespace
}  // namespace zelqora::platform
