/*
 * Exercises the real file system inside a fresh temporary folder per test, made in SetUp and
 * removed with its contents in TearDown. Tests act through the FileSystem interface and check the
 * outcome separately, with stat, plain streams or base::ReadFile. An Error converts to true when
 * it holds a failure, so ASSERT_FALSE on a call means that it succeeded.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace zelqora::platform {
namespace {

namespace stdfs = std::filesystem;

class PosixFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "fs-test-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a writable string.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static unsigned Mode(const std::string& path) {
    struct stat st;
    // 0xffff cannot come out of the 0777 mask, so a failed stat never matches an expected mode.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xffff;
  }
  static std::string Contents(const std::string& path) {
    auto b = base::ReadFile(path);
    // A read failure comes back as text, so the mismatch shows its reason.
    return b.ok() ? *b : "<" + b.error().Message() + ">";
  }

  FileSystem& fs_ = RealFileSystem();
  std::string dir_;
};

TEST_F(PosixFileSystemTest, NewFilesGetTheirModesAndExclusiveCreationRefusesExisting) {
  // With the umask cleared, the files show exactly the modes asked for. It is put back before the
  // first ASSERT, which could leave the test early and pass the cleared umask on to later tests.
  mode_t old = ::umask(0);
  auto shared = fs_.CreateExclusive(Path("shared"), Access::kShared);
  auto owner = fs_.CreateExclusive(Path("owner"), Access::kOwnerOnly);
  auto rw = fs_.OpenReadWrite(Path("rw"));
  ::umask(old);
  ASSERT_TRUE(shared.ok() && owner.ok() && rw.ok());
  EXPECT_EQ(Mode(Path("shared")), 0644u);
  EXPECT_EQ(Mode(Path("owner")), 0600u);
  EXPECT_EQ(Mode(Path("rw")), 0644u);

  auto again = fs_.CreateExclusive(Path("shared"), Access::kShared);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsAlreadyExists(again.error()));
  EXPECT_FALSE(IsAlreadyExists(base::Error::FromErrno(EACCES)));

  // RestrictToOwner narrows a file created wider.
  ASSERT_FALSE((*shared)->RestrictToOwner());
  EXPECT_EQ(Mode(Path("shared")), 0600u);
}

TEST_F(PosixFileSystemTest, PositionedCallsLeaveThePositionAlone) {
  std::ofstream(Path("f"), std::ios::binary) << "0123456789";
  auto f = fs_.OpenReadWrite(Path("f"));
  ASSERT_TRUE(f.ok());
  File& file = **f;
  // Opened neither emptied nor at the end.
  EXPECT_EQ(*file.Size(), 10);
  EXPECT_EQ(*file.Seek(0, Whence::kCurrent), 0);

  // From position 4, ReadAt(1) must still yield "123", and cutting the file to 6 bytes must not
  // move the position. "ab" then lands on bytes 4 and 5, which makes "0123ab".
  ASSERT_EQ(*file.Seek(4, Whence::kStart), 4);
  char buf[8];
  auto got = file.ReadAt(1, buf, 3);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "123");
  EXPECT_EQ(*file.ReadAt(10, buf, sizeof buf), 0u);  // the end
  ASSERT_FALSE(file.Truncate(6));
  EXPECT_EQ(*file.Size(), 6);
  EXPECT_EQ(*file.Seek(0, Whence::kCurrent), 4);

  ASSERT_FALSE(file.WriteAll("ab"));
  // Still 6 bytes: the write replaced the tail and did not append.
  EXPECT_EQ(*file.Seek(0, Whence::kEnd), 6);
  ASSERT_FALSE(file.Sync());
  EXPECT_EQ(Contents(Path("f")), "0123ab");
}

TEST_F(PosixFileSystemTest, ReplaceSwapsTheNameWhileTheOldFileIsOpen) {
  std::ofstream(Path("target"), std::ios::binary) << "old";
  std::ofstream(Path("new"), std::ios::binary) << "fresh";
  // Opened before the swap, this reader stays with the old file, which lives on without a name
  // until it is closed.
  auto reader = fs_.OpenRead(Path("target"));
  ASSERT_TRUE(reader.ok());
  ASSERT_FALSE(fs_.Replace(Path("new"), Path("target")));
  EXPECT_EQ(Contents(Path("target")), "fresh");
  EXPECT_FALSE(stdfs::exists(Path("new")));
  char buf[8];
  auto got = (*reader)->Read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "old");
  EXPECT_EQ(*(*reader)->Read(buf, sizeof buf), 0u);
}

TEST_F(PosixFileSystemTest, MissingThingsReadAsNotExist) {
  EXPECT_TRUE(fs_.OpenRead(Path("none")).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(fs_.Remove(Path("none")).Is(base::ErrNotExist()));
  EXPECT_TRUE(fs_.Replace(Path("none"), Path("x")).Is(base::ErrNotExist()));
  EXPECT_TRUE(fs_.SyncDir(Path("none")).Is(base::ErrNotExist()));
  // Opening creates a missing file but not its missing folder.
  EXPECT_TRUE(fs_.OpenReadWrite(Path("none/f")).error().Is(base::ErrNotExist()));
  EXPECT_FALSE(fs_.SyncDir(dir_));
}

TEST_F(PosixFileSystemTest, MakeDirsCreatesOnlyWhatIsMissing) {
  mode_t old = ::umask(0);
  // The trailing slash must not confuse the search for the parent.
  base::Error err = fs_.MakeDirs(Path("a/b/c/"));
  ::umask(old);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(Mode(Path("a")), 0755u);
  EXPECT_EQ(Mode(Path("a/b/c")), 0755u);
  EXPECT_FALSE(fs_.MakeDirs(Path("a/b")));  // already there

  std::ofstream(Path("plain")) << "x";
  // Two routes to ENOTDIR: for "plain/sub" the recursion meets the plain file as parent, for
  // "plain" the first stat finds it.
  EXPECT_EQ(fs_.MakeDirs(Path("plain/sub")).Errno(), ENOTDIR);
  EXPECT_EQ(fs_.MakeDirs(Path("plain")).Errno(), ENOTDIR);
  EXPECT_TRUE(fs_.MakeDirs("").Is(base::ErrNotExist()));
}

// A closed file never touches its old descriptor number, which another file may hold by now.
TEST_F(PosixFileSystemTest, ClosedFileFailsWithoutTouchingAReusedDescriptor) {
  auto f = fs_.OpenReadWrite(Path("f"));
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE((*f)->Close());
  // open() hands out the lowest free number, so this normally gets the one just closed.
  int other = ::open(Path("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  EXPECT_EQ((*f)->Close().Errno(), EBADF);
  f->reset();  // destroying it closes nothing either
  // Succeeds only if `other` is still open after the second Close and the destruction.
  EXPECT_EQ(::write(other, "x", 1), 1);
  ::close(other);
}

TEST_F(PosixFileSystemTest, TempFilesAreNewOwnerOnlyAndBesideEachOther) {
  auto a = CreateTemp(fs_, dir_, ".state-", ".tmp");
  // The extra slash must give the same folder, and the same prefix and suffix a different name.
  auto b = CreateTemp(fs_, dir_ + "/", ".state-", ".tmp");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path, b->path);
  for (const auto* t : {&*a, &*b}) {
    EXPECT_EQ(stdfs::path(t->path).parent_path(), stdfs::path(dir_));
    EXPECT_THAT(stdfs::path(t->path).filename().string(),
                ::testing::MatchesRegex("\\.state-[0-9]+\\.tmp"));
    EXPECT_EQ(Mode(t->path), 0600u);
  }
  // The folder is not created on demand; the open error reaches the caller.
  auto missing = CreateTemp(fs_, Path("none"), "x", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
}

}  // namespace
}  // namespace zelqora::platform
