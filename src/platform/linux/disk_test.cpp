/*
 * Tests the Linux volume code at two levels. The parsers get fixed text and mount tables, with
 * malformed lines mixed among good ones to show that a bad line is dropped without disturbing its
 * neighbours. Partitions, Usage and DiskIO then run against the live kernel, so those tests check
 * relations or compare with a direct statvfs, and skip where the machine lacks what they need.
 */
#include "platform/linux/disk.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

TEST(ParseMountinfo, FieldsEscapesOptionalFieldsAndGarbage) {
  const char* text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw,discard\n"
      "36 35 98:0 /mnt1 /mnt/with\\040blank rw,noatime master:1 shared:2 - ext3 /dev/root rw\n"
      "garbage line\n"
      "40 27 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
      "41 27 x:y / /bad rw - ext4 /dev/vdb rw\n"   // device number not numeric
      "42 27 8:1 / /nodash rw ext4 /dev/vdb rw\n"  // no separator
      "\n"
      "43 27 8:17 / /data\\134x rw - xfs /dev/sdb1 rw";  // no final newline
  auto m = procfs::ParseMountinfo(text);
  // Four of the eight lines survive. The /nodash line has only nine fields, so the minimum of ten
  // rejects it before the search for the dash; the x:y line has ten and fails at the device
  // number.
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].mountpoint, "/");
  EXPECT_EQ(m[0].fstype, "ext4");
  EXPECT_EQ(m[0].source, "/dev/vda");
  EXPECT_EQ(m[0].major, 254u);
  EXPECT_EQ(m[1].mountpoint, "/mnt/with blank");
  // Two optional fields move the dash from index 6 to 8, so the type is read from index 9.
  EXPECT_EQ(m[1].fstype, "ext3");
  EXPECT_EQ(m[1].source, "/dev/root");
  EXPECT_EQ(m[1].major, 98u);
  EXPECT_EQ(m[2].fstype, "cgroup2");
  // Octal 134 is 1*64 + 3*8 + 4 = 92, the backslash.
  EXPECT_EQ(m[3].mountpoint, "/data\\x");
  EXPECT_EQ(m[3].minor, 17u);
}

TEST(DevicePartitions, OnlyBlockFilesystemsWithARealSource) {
  auto block = procfs::ParseBlockFilesystems(
      "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\txfs\nnodev\toverlay\n\tfuseblk\nweird line here\n");
  // A line counts only when it has a single field, which rules out both the "nodev" pairs and the
  // three-word line.
  EXPECT_EQ(block, (std::set<std::string, std::less<>>{"ext4", "xfs", "fuseblk"}));

  std::vector<procfs::MountEntry> mounts = {
      {254, 0, "/", "ext4", "/dev/vda"},
      {0, 20, "/proc", "proc", "proc"},
      {0, 23, "/dev/shm", "tmpfs", "tmpfs"},
      {0, 50, "/var/lib/docker/overlay2/x/merged", "overlay", "overlay"},
      {8, 1, "/none", "ext4", "none"},
      {8, 17, "/mnt/\xff\xfe", "xfs", "/dev/sd\xc3"},
  };
  auto parts = procfs::DevicePartitions(mounts, block);
  // The ext4 mount with source "none" is dropped despite its block type; the other three dropped
  // mounts fail on their type.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].device, "/dev/vda");
  EXPECT_EQ(parts[0].mountpoint, "/");
  EXPECT_EQ(parts[0].fstype, "ext4");
  // Each invalid byte becomes its own U+FFFD, so two bytes give two replacement characters.
  EXPECT_EQ(parts[1].mountpoint, "/mnt/\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(parts[1].device, "/dev/sd\xEF\xBF\xBD");
}

TEST(ParseDiskstats, CountersAndGarbage) {
  const char* text =
      " 254       0 vda 32470 6823 3858946 9675 13818 7371 4717816 7067 0 6200 18121 4584 23 "
      "272280 543 1211 835\n"
      "   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0\n"
      "   8       1 sda1 1 2 3 4\n"                 // 2.6.25 partition form: too short
      "   8       2 sda2 x 0 0 0 0 0 0 0 0 0 0\n"   // not a number
      "   8       3 sda3 -1 0 0 0 0 0 0 0 0 0 0\n"  // negative
      "   8       4 sda4 99999999999999999999999 0 0 0 0 0 0 0 0 0 0\n"  // overflow
      "\n"
      "nonsense\n"
      "   8      16 sdb 5 0 36028797018963968 0 7 0 8 0 0 0 0";
  auto m = procfs::ParseDiskstats(text);
  // Checked before the lookups below, because operator[] on a map inserts a zeroed entry for a
  // missing name and would let the loop0 check pass without a parsed line.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m["vda"].read_count, 32470u);
  // The third counter after the name is sectors read. The vda line's six fields beyond the 14th
  // are ignored.
  EXPECT_EQ(m["vda"].read_bytes, 3858946ull * 512);
  EXPECT_EQ(m["vda"].write_count, 13818u);
  EXPECT_EQ(m["vda"].write_bytes, 4717816ull * 512);
  EXPECT_EQ(m["loop0"].read_bytes, 0u);
  // 2^55 sectors is 2^64 bytes: the count wraps like the kernel's own unsigned counters.
  EXPECT_EQ(m["sdb"].read_bytes, 0u);
  EXPECT_EQ(m["sdb"].write_bytes, 8u * 512);
}

TEST(RawMountpoint, FindsTheKernelsBytesAgain) {
  std::vector<procfs::MountEntry> mounts = {
      {8, 1, "/", "ext4", "/dev/sda1"},
      {8, 2, "/mnt/caf\xe9", "ext4", "/dev/sda2"},  // Latin-1 name
  };
  auto parts = procfs::DevicePartitions(mounts, {"ext4"});
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].mountpoint, "/mnt/caf\xEF\xBF\xBD");
  // The replacement character has lost the original byte, so the name is found by converting each
  // mount point again and comparing.
  EXPECT_EQ(procfs::RawMountpoint(mounts, parts[1].mountpoint), "/mnt/caf\xe9");
  EXPECT_EQ(procfs::RawMountpoint(mounts, "/"), "/");
  EXPECT_FALSE(procfs::RawMountpoint(mounts, "/mnt/other"));
}

TEST(ParseUeventDevname, Table) {
  EXPECT_EQ(procfs::ParseUeventDevname("MAJOR=254\nMINOR=0\nDEVNAME=vda\nDEVTYPE=disk\n"), "vda");
  EXPECT_EQ(procfs::ParseUeventDevname("MAJOR=254\n"), "");
}

// The real readers on this machine, against the kernel's own figures.
TEST(Partitions, RootIsListedAndMatchesStatvfs) {
  auto list = Partitions();
  ASSERT_FALSE(list.err) << list.err;
  const Partition* root = nullptr;
  for (const auto& p : list.partitions) {
    EXPECT_NE(p.fstype, "tmpfs");
    EXPECT_NE(p.fstype, "proc");
    if (p.mountpoint == "/") root = &p;
  }
  // An overlay root has a "nodev" type, so DevicePartitions leaves it out.
  if (!root) GTEST_SKIP() << "root is not device-backed here (container overlay)";
  EXPECT_EQ(root->device.rfind("/dev/", 0), 0u) << root->device;

  auto u = Usage("/");
  ASSERT_TRUE(u.ok()) << u.error();
  struct statvfs v {};
  ASSERT_EQ(::statvfs("/", &v), 0);
  // Total can be compared exactly, while used space may change between the two statvfs calls and
  // is only checked for range.
  EXPECT_EQ(u->total, static_cast<uint64_t>(v.f_blocks) * v.f_frsize);
  EXPECT_LE(u->used, u->total);
  EXPECT_GT(u->used_percent, 0);
  EXPECT_LE(u->used_percent, 100);
}

TEST(Usage, MissingMountIsAnError) {
  auto u = Usage("/no/such/mount/point");
  ASSERT_FALSE(u.ok());
  // The path holds no U+FFFD, so Usage does not consult the mount table and reports the first
  // errno.
  EXPECT_TRUE(u.error().Is(base::ErrNotExist())) << u.error();
}

// A mount point whose name is not UTF-8, in a mount namespace of its own so nothing outside the
// test sees it: the name handed out is valid UTF-8 and Usage still reaches the file system.
TEST(Usage, MountPointThatIsNotUTF8) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  char tmpl[] = "/tmp/disktest.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string raw = std::string(tmpl) + "/caf\xe9";
  ASSERT_EQ(::mkdir(raw.c_str(), 0700), 0);
  // The mount happens in a child so that the test process keeps its own namespace. The child
  // reports through its exit status, and _exit keeps it from running the exit handlers inherited
  // from the parent.
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    // A new namespace can still share mount events with the old one; making the whole tree private
    // keeps the tmpfs from appearing outside.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount("none", raw.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(12);
    // No folder has this spelling, so the first statvfs fails and Usage must find the raw name in
    // the mount table. A total of 1048576 bytes, the 1m given to mount, proves it reached the
    // tmpfs and not the folder beneath.
    auto u = Usage(std::string(tmpl) + "/caf\xEF\xBF\xBD");
    ::_exit(!u.ok() ? 13 : u->total == 1048576 ? 0 : 14);
  }
  ASSERT_GT(child, 0);
  // The child's mount disappears with its namespace, so the folders can be removed here, ahead of
  // the assertions that might end the test early.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::rmdir(raw.c_str());
  ::rmdir(tmpl);
  ASSERT_TRUE(WIFEXITED(status));
  // Statuses 10 and 12 mean the environment refused a step; any other nonzero status fails the
  // test.
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 12) {
    GTEST_SKIP() << "mount namespaces or tmpfs not available here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DiskIO, ReadsThisMachine) {
  auto io = DiskIO();
  ASSERT_TRUE(io.ok()) << io.error();
  EXPECT_FALSE(io->empty());
}

}  // namespace
}  // namespace zelqora::platform
