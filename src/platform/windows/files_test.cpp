/*
 * Exercises the Windows file layer on real files, then checks its owner-only access lists by
 * reading them back through the Win32 security calls. File tests work in a folder that the fixture
 * creates before each test and removes after it. A base::Error converts to true when it holds a
 * failure, so EXPECT_FALSE around a call means that it succeeded. The access-list tests reduce a
 * security descriptor to a set of entries plus a protection flag and compare that with one
 * expected set. Where Wine is known to differ from Windows, a check is noted as skipped instead of
 * failing.
 */
#include "platform/windows/files.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/windows/wide.h"
#include "platform/windows/wine_test_util.h"
#include "platform/windows/winerror.h"

namespace zelqora::platform {
namespace {

class WindowsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    ASSERT_GT(n, 0u);
    // GetTempPathW returns a path ending in a backslash, so process 1234 running AtomicReplace
    // gets "<temp>\zelqora files test 1234\AtomicReplace". The process ID keeps concurrent runs
    // apart, and the spaces put such names through every call.
    dir_ = Narrow(std::wstring_view(tmp, n)) + "zelqora files test " +
           std::to_string(GetCurrentProcessId()) + "\\" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_FALSE(MakeDirs(dir_));
  }
  // Removes the per-process parent, not just this test's folder, which works because tests in one
  // process run one after another and SetUp recreates both levels. The error_code overload keeps a
  // failed cleanup from throwing.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Widen(dir_)).parent_path(), ec);
  }
  std::string Path(const std::string& name) { return dir_ + "\\" + name; }

  // Reads from the handle's current position, so a second call returns only what was added since
  // the first. A read error ends the loop just as end of file does, and shows up as missing text.
  std::string ReadAll(FileHandle h) {
    std::string out;
    char buf[256];
    while (true) {
      auto n = Read(h, buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  // Opens a handle of its own, so the result is the whole file whatever the positions of other
  // handles. A failed open comes back as the message in angle brackets, which then appears in the
  // failed comparison.
  std::string ReadFileText(const std::string& path) {
    auto h = OpenRead(path);
    if (!h) return "<" + h.error().Message() + ">";
    std::string s = ReadAll(*h);
    EXPECT_FALSE(Close(*h));
    return s;
  }

  std::string dir_;
};

TEST_F(WindowsFilesTest, ReaderBesideTheAppendHandle) {
  const std::string p = Path("metrics.wal");
  auto w = OpenAppend(p);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_FALSE(WriteAll(*w, "first;"));
  auto r = OpenRead(p);
  ASSERT_TRUE(r.ok()) << "a second handle while the append handle is open: " << r.error().Message();
  EXPECT_EQ(ReadAll(*r), "first;");
  ASSERT_FALSE(WriteAll(*w, "second;"));
  EXPECT_EQ(ReadAll(*r), "second;");

  // Appends land at the end whatever another handle did to the file meanwhile.
  auto rw = OpenReadWrite(p);
  ASSERT_TRUE(rw.ok()) << rw.error().Message();
  // This handle is still at offset 0, so its 19 bytes overwrite the 13 already there and extend
  // the file. The append below must then land at 19, not at 13 where its own last write ended.
  ASSERT_FALSE(WriteAll(*rw, "FIRST;second;third;"));
  ASSERT_FALSE(WriteAll(*w, "fourth;"));
  EXPECT_EQ(ReadFileText(p), "FIRST;second;third;fourth;");

  // The file can be emptied through the read-write handle while the others stay open.
  ASSERT_FALSE(Truncate(*rw, 0));
  ASSERT_FALSE(WriteAll(*w, "again;"));
  EXPECT_EQ(ReadFileText(p), "again;");
  for (FileHandle h : {*w, *r, *rw}) EXPECT_FALSE(Close(h));
}

TEST_F(WindowsFilesTest, PositionedReadsSeekTruncate) {
  auto h = OpenReadWrite(Path("data"));
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE(WriteAll(*h, "0123456789"));
  EXPECT_EQ(*FileSize(*h), 10);
  EXPECT_EQ(*Seek(*h, 2, SeekFrom::kStart), 2);
  char buf[8] = {};
  auto n = ReadAt(*h, 5, buf, 3);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "567");
  // The position is where it was before the positioned read.
  EXPECT_EQ(*Seek(*h, 0, SeekFrom::kCurrent), 2);
  EXPECT_EQ(*ReadAt(*h, 10, buf, 3), 0u);  // at the end
  ASSERT_FALSE(Truncate(*h, 4));
  EXPECT_EQ(*FileSize(*h), 4);
  EXPECT_EQ(*Seek(*h, 0, SeekFrom::kCurrent), 2);
  EXPECT_EQ(*Seek(*h, -1, SeekFrom::kEnd), 3);
  // Four bytes remain after the truncation and the position is 3, so a request for eight returns
  // just one.
  EXPECT_EQ(*Read(*h, buf, sizeof buf), 1u);
  EXPECT_EQ(buf[0], '3');
  EXPECT_FALSE(Sync(*h));
  EXPECT_FALSE(Close(*h));
}

// Creates, writes, flushes and closes a file that must not exist yet, and returns "" on success or
// the message of the first failure.
std::string WriteNew(const std::string& path, const std::string& text) {
  auto t = CreateExclusive(path);
  if (!t) return t.error().Message();
  base::Error err = WriteAll(*t, text);
  if (!err) err = Sync(*t);
  // Close runs even after a failed write, so the handle is not leaked; its error counts only when
  // nothing failed earlier.
  if (base::Error close_err = Close(*t); !err) err = close_err;
  return err.Message();
}

TEST_F(WindowsFilesTest, AtomicReplace) {
  const std::string state = Path("state.json"), tmp = Path(".state-1.tmp");
  ASSERT_EQ(WriteNew(state, "old"), "");
  ASSERT_EQ(WriteNew(tmp, "new"), "");
  base::Error err = AtomicReplace(tmp, state);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFileText(state), "new");
  EXPECT_TRUE(OpenRead(tmp).error().Is(base::ErrNotExist()));

  // A missing source is a missing file; the target stays.
  EXPECT_TRUE(AtomicReplace(Path("nope.tmp"), state).Is(base::ErrNotExist()));
  EXPECT_EQ(ReadFileText(state), "new");
}

TEST_F(WindowsFilesTest, AtomicReplaceOverAnOpenFile) {
  const std::string state = Path("state.json"), tmp = Path(".state-2.tmp");
  ASSERT_EQ(WriteNew(state, "old"), "");
  // A reader holds the old file while it is replaced (as the log's reader may).
  auto reader = OpenRead(state);
  ASSERT_TRUE(reader.ok());
  ASSERT_EQ(WriteNew(tmp, "new"), "");
  base::Error err = AtomicReplace(tmp, state);
  // Only an access-denied error under Wine is excused; any other failure, or the same one on
  // Windows, reaches the assertion below.
  if (err && wintest::RunningUnderWine() && WinErrorCodeOf(err) == ERROR_ACCESS_DENIED) {
    wintest::NoteSkipped(
        "replacing a file that another handle holds open (Wine refuses the "
        "rename, POSIX semantics or not): " +
        err.Message());
    EXPECT_FALSE(Close(*reader));
    return;
  }
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFileText(state), "new");
  // The open handle stays bound to the old file, not to the name, so it still reads the replaced
  // contents.
  EXPECT_EQ(ReadAll(*reader), "old");
  EXPECT_FALSE(Close(*reader));
}

TEST_F(WindowsFilesTest, ErrorsKeepTheirCause) {
  auto missing = OpenRead(Path("missing"));
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist())) << missing.error().Message();
  EXPECT_EQ(WinErrorCodeOf(missing.error()), DWORD{ERROR_FILE_NOT_FOUND});
  // Windows reports a missing folder as ERROR_PATH_NOT_FOUND, a different code from the one above,
  // yet both must match ErrNotExist.
  EXPECT_TRUE(OpenRead(Path("no folder\\file")).error().Is(base::ErrNotExist()));
  EXPECT_TRUE(RemoveFile(Path("missing")).Is(base::ErrNotExist()));

  auto h = CreateExclusive(Path("once"));
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(Close(*h));
  auto again = CreateExclusive(Path("once"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(WinErrorCodeOf(again.error()), DWORD{ERROR_FILE_EXISTS});
  EXPECT_FALSE(again.error().Is(base::ErrNotExist()));
}

TEST_F(WindowsFilesTest, RemoveWhileOpenAndUnicodeNames) {
  const std::string p = Path("\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9t\xc3\xa9.wal");
  auto h = OpenAppend(p);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_FALSE(WriteAll(*h, "x"));
  EXPECT_EQ(ReadFileText(p), "x");
  // Asks Windows directly by wide name, because a name garbled the same way on write and read
  // would pass the check above.
  EXPECT_NE(GetFileAttributesW(Widen(p).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(RemoveFile(p));
  EXPECT_FALSE(Close(*h));
  // Checked after the close because, with classic delete semantics, a deleted file's name can
  // remain until its last handle closes.
  EXPECT_EQ(GetFileAttributesW(Widen(p).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(WindowsFilesTest, MakeDirsNestedAndExisting) {
  const std::string deep = Path("a b\\c\\d e");
  EXPECT_FALSE(MakeDirs(deep));
  EXPECT_FALSE(MakeDirs(deep));
  EXPECT_FALSE(MakeDirs(deep + "\\"));
  DWORD a = GetFileAttributesW(Widen(deep).c_str());
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_DIRECTORY);
  // A file in the way is an error, not a success.
  auto f = CreateExclusive(Path("plain"));
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE(Close(*f));
  EXPECT_TRUE(MakeDirs(Path("plain")));
}

// Compares exact text, entry order included: P blocks inheritance, and each A entry allows full
// file access (FA) to the user, SYSTEM (SY) or Administrators (BA).
TEST(OwnerOnlySDDLTest, Text) {
  EXPECT_EQ(OwnerOnlySDDL("S-1-5-21-1-2-3-1001"),
            "D:P(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FA;;;SY)(A;;FA;;;BA)");
}

using AclEntries = std::set<std::pair<std::string, DWORD>>;

// The allow entries of a descriptor's access list as (SID text, mask) pairs, and whether the
// list is protected from inheritance.
struct Acl {
  bool is_protected = false;
  AclEntries entries;
};

// Copies everything out of the descriptor, so the caller may free it straight afterwards. Without
// an access list the entries stay empty, which cannot equal the expected set.
Acl DescribeAcl(PSECURITY_DESCRIPTOR sd) {
  Acl out;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  GetSecurityDescriptorControl(sd, &control, &rev);
  out.is_protected = control & SE_DACL_PROTECTED;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      // A marker instead of a skip, so that a deny entry or other kind makes the comparison fail.
      out.entries.insert({"<not an allow entry>", 0});
      continue;
    }
    wchar_t* sid = nullptr;
    // The SID is stored inside the entry starting at SidStart. The string is allocated by the call
    // and must be released with LocalFree, which accepts null.
    ConvertSidToStringSidW(&allowed->SidStart, &sid);
    out.entries.insert({sid ? Narrow(sid) : "?", allowed->Mask});
    LocalFree(sid);
  }
  return out;
}

// The set that both access-list checks expect. Being a set, it ignores order and merges equal
// pairs: run as SYSTEM, it holds two entries rather than three, and so does the list read back.
AclEntries OwnerOnlyEntries() {
  auto me = CurrentUserSID();
  EXPECT_TRUE(me.ok()) << me.error().Message();
  return {{me.ok() ? *me : "?", FILE_ALL_ACCESS},
          {"S-1-5-18", FILE_ALL_ACCESS},       // SYSTEM
          {"S-1-5-32-544", FILE_ALL_ACCESS}};  // Administrators
}

TEST(OwnerOnlySDDLTest, TheSystemReadsItAsThreeProtectedEntries) {
  auto me = CurrentUserSID();
  ASSERT_TRUE(me.ok()) << me.error().Message();
  EXPECT_EQ(me->rfind("S-1-", 0), 0u) << *me;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      Widen(OwnerOnlySDDL(*me)).c_str(), SDDL_REVISION_1, &sd, nullptr));
  Acl acl = DescribeAcl(sd);
  LocalFree(sd);
  EXPECT_EQ(acl.entries, OwnerOnlyEntries());
  EXPECT_TRUE(acl.is_protected);
}

// A failed ASSERT here returns from this helper only; the calling test carries on.
void ExpectOwnerOnly(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr, &sd),
            DWORD{ERROR_SUCCESS});
  Acl acl = DescribeAcl(sd);
  LocalFree(sd);
  if (wintest::RunningUnderWine() && (acl.entries != OwnerOnlyEntries() || !acl.is_protected)) {
    // Wine keeps a file's access list only where the Unix file system takes extended
    // attributes; elsewhere it reports a list made up from the Unix mode.
    wintest::NoteSkipped("the access list read back from " + path +
                         " (Wine stores none on this file system)");
    return;
  }
  EXPECT_EQ(acl.entries, OwnerOnlyEntries());
  EXPECT_TRUE(acl.is_protected);
}

TEST_F(WindowsFilesTest, OwnerOnlyAtCreationAndAfterwards) {
  const std::string created = Path("state.tmp");
  auto h = CreateOwnerOnly(created);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_FALSE(WriteAll(*h, "{\"refresh_token\":\"secret\"}"));
  EXPECT_FALSE(Close(*h));
  ExpectOwnerOnly(created);

  // Moved into place, the file keeps its list.
  const std::string state = Path("state.json");
  ASSERT_FALSE(AtomicReplace(created, state));
  ExpectOwnerOnly(state);

  // Created without a list of its own, this file starts with what its folder passes down, so
  // ProtectOwnerOnly has to both replace the entries and turn inheritance off.
  const std::string plain = Path("plain.json");
  auto p = CreateExclusive(plain);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(Close(*p));
  base::Error err = ProtectOwnerOnly(plain);
  ASSERT_FALSE(err) << err.Message();
  ExpectOwnerOnly(plain);
  EXPECT_TRUE(ProtectOwnerOnly(Path("missing")));
}

}  // namespace
}  // namespace zelqora::platform
