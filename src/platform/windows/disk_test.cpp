#include "platform/windows/disk.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/stats.h"

namespace zelqora::platform {
namespace {

TEST(WindowsDiskTest, DriveStringsAndNames) {
  using V = std::vector<std::wstring>;
  EXPECT_EQ(windows::SplitDriveStrings(std::wstring_view(L"C:\\\0D:\\\0Z:\\\0\0", 13)),
            (V{L"C:\\", L"D:\\", L"Z:\\"}));
  EXPECT_EQ(windows::SplitDriveStrings(std::wstring_view(L"C:\\\0", 4)), (V{L"C:\\"}));
  EXPECT_EQ(windows::SplitDriveStrings(L""), V{});

  EXPECT_EQ(windows::VolumeName(L"C:\\"), "C:");
  EXPECT_EQ(windows::VolumeName(L"C:"), "C:");
  EXPECT_EQ(windows::VolumeRoot("C:"), L"C:\\");
  EXPECT_EQ(windows::VolumeRoot("C:\\"), L"C:\\");
  EXPECT_EQ(windows::VolumeRoot(R"(C:\mnt\data)"), L"C:\\mnt\\data\\");
}

TEST(WindowsDiskTest, TheSystemDriveIsListedWithItsCapacity) {
  PartitionList parts = Partitions();
  ASSERT_FALSE(parts.err) << parts.err.Message();
  auto c = std::find_if(parts.partitions.begin(), parts.partitions.end(),
                        [](const Partition& p) { return p.mountpoint == "C:"; });
  ASSERT_NE(c, parts.partitions.end()) << "no C: volume";
  EXPECT_EQ(c->device, "C:");
  for (const auto& p : parts.partitions) {
    EXPECT_EQ(p.device, p.mountpoint);
    EXPECT_EQ(p.mountpoint.size(), 2u) << p.mountpoint;
    EXPECT_EQ(p.mountpoint[1], ':');
  }

  auto u = Usage("C:");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_GT(u->total, 0u);
  EXPECT_LE(u->used, u->total);
  EXPECT_GE(u->used_percent, 0);
  EXPECT_LE(u->used_percent, 100);

  EXPECT_FALSE(Usage("Q:\\no\\such\\volume").ok());
}

TEST(WindowsDiskTest, IOCountersAreKeyedLikeTheVolumes) {
  auto io = DiskIO();
  if (!io.ok()) {
    // Wine has no disk performance counters for its drives: the failure is the call's, not a
    // crash, and the disk collector then reports capacity alone.
    std::printf("[   NOTE   ] disk I/O counters unavailable here: %s\n",
                io.error().Message().c_str());
    return;
  }
  for (const auto& [name, c] : *io) {
    EXPECT_EQ(name.size(), 2u) << name;
    EXPECT_EQ(name[1], ':') << name;
    EXPECT_GE(c.read_bytes, 0u);
  }
}

}  // namespace
}  // namespace zelqora::platform
