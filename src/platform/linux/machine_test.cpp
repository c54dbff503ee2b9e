#include "platform/machine.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

// What the kernel says about the machine, translated to the names the control plane uses.
TEST(LinuxMachineTest, NamesAreTheKernelsInTheControlPlanesWords) {
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(OSName(), "linux");
  const std::string machine = u.machine;
  ASSERT_TRUE(machine == "x86_64" || machine == "aarch64") << machine;
  EXPECT_EQ(ArchName(), machine == "x86_64" ? "amd64" : "arm64");
  auto host = Hostname();
  ASSERT_TRUE(host.ok()) << host.error();
  EXPECT_EQ(*host, u.nodename);
}

}  // namespace
}  // namespace zelqora::platform
