#include "platform/windows/disk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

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

TEST(WindowsDiskTest, ASizedListIsAskedForAgainWhileItGrows) {
  // A fake of GetLogicalDriveStringsW whose list gains a drive between the calls.
  struct Fake {
    std::vector<std::wstring> lists;  // the list at each call
    size_t call = 0;
    uint32_t operator()(uint32_t size, wchar_t* buf) {
      const std::wstring& list = lists[std::min(call++, lists.size() - 1)];
      if (list.empty()) return 0;  // the call fails
      if (list.size() + 1 > size) return static_cast<uint32_t>(list.size() + 1);
      std::copy(list.begin(), list.end(), buf);
      buf[list.size()] = L'\0';
      return static_cast<uint32_t>(list.size());
    }
  };
  using namespace std::string_literals;
  const std::wstring one = L"C:\\\0"s, two = L"C:\\\0D:\\\0"s, three = L"C:\\\0D:\\\0E:\\\0"s;

  Fake steady{{two}};
  auto got = windows::ReadSizedList(std::ref(steady));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(windows::SplitDriveStrings(*got), (std::vector<std::wstring>{L"C:\\", L"D:\\"}));

  // Sized for one drive, then two appear, then a third: each answer is taken and asked again.
  Fake growing{{one, two, three}};
  got = windows::ReadSizedList(std::ref(growing));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(windows::SplitDriveStrings(*got),
            (std::vector<std::wstring>{L"C:\\", L"D:\\", L"E:\\"}));
  EXPECT_EQ(growing.call, 4u);

  Fake failing{{one, L""}};
  EXPECT_FALSE(windows::ReadSizedList(std::ref(failing)).ok());

  // A list that never stops growing is given up after a few rounds.
  Fake endless{{}};
  std::wstring list;
  for (int i = 0; i < 20; ++i) endless.lists.push_back(list += L"X:\\"s + L'\0');
  EXPECT_FALSE(windows::ReadSizedList(std::ref(endless)).ok());
}

TEST(WindowsDiskTest, VolumesWithoutALetterAreListedByTheirFirstFolder) {
  const std::wstring kData = L"\\\\?\\Volume{1111}\\", kLettered = L"\\\\?\\Volume{2222}\\",
                     kUnmounted = L"\\\\?\\Volume{3333}\\";
  auto mounts = windows::FolderMounts({
      {kLettered, {L"D:\\", L"C:\\mnt\\d\\"}},  // listed by its letter already
      {kData, {L"C:\\mnt\\data\\", L"C:\\other\\"}},
      {kUnmounted, {}},
  });
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts[0].root, L"C:\\mnt\\data\\");
  EXPECT_EQ(mounts[0].device, L"\\\\?\\Volume{1111}");
  EXPECT_EQ(windows::VolumeName(mounts[0].root), "C:\\mnt\\data");
}

TEST(WindowsDiskTest, TotalsAreTheVolumesNotTheCallersQuota) {
  windows::DiskSpaceInformation s{};
  s.sectors_per_allocation_unit = 8;
  s.bytes_per_sector = 512;  // 4 KiB units
  s.actual_total_allocation_units = 1000;
  s.actual_available_allocation_units = 250;
  // A quota of 100 units, 40 of them left.
  s.caller_total_allocation_units = 100;
  s.caller_available_allocation_units = 40;
  DiskUsage u = windows::UsageFromSpaceInformation(s);
  EXPECT_EQ(u.total, 1000u * 4096);
  EXPECT_EQ(u.used, 750u * 4096);
  EXPECT_DOUBLE_EQ(u.used_percent, 75);

  windows::DiskSpaceInformation empty{};
  EXPECT_EQ(windows::UsageFromSpaceInformation(empty).used_percent, 0);
}

TEST(WindowsDiskTest, TheSystemDriveIsListedWithItsCapacity) {
  PartitionList parts = Partitions();
  ASSERT_FALSE(parts.err) << parts.err.Message();
  auto c = std::find_if(parts.partitions.begin(), parts.partitions.end(),
                        [](const Partition& p) { return p.mountpoint == "C:"; });
  ASSERT_NE(c, parts.partitions.end()) << "no C: volume";
  EXPECT_EQ(c->device, "C:");
  std::set<std::string> seen;
  for (const auto& p : parts.partitions) {
    EXPECT_TRUE(seen.insert(p.mountpoint).second) << "listed twice: " << p.mountpoint;
    EXPECT_EQ(p.device, p.mountpoint);
    // A drive letter, or the folder a volume without one is mounted at.
    ASSERT_GE(p.mountpoint.size(), 2u) << p.mountpoint;
    EXPECT_EQ(p.mountpoint[1], ':') << p.mountpoint;
    EXPECT_TRUE(p.mountpoint.size() == 2 || p.mountpoint[2] == '\\') << p.mountpoint;
    EXPECT_NE(p.mountpoint.back(), '\\') << p.mountpoint;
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
    ASSERT_GE(name.size(), 2u) << name;
    EXPECT_EQ(name[1], ':') << name;
    EXPECT_GE(c.read_bytes, 0u);
  }
}

}  // namespace
}  // namespace zelqora::platform
