#include "platform/data_root.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

#include "platform/windows/data_root.h"
#include "platform/windows/files.h"
#include "platform/windows/wide.h"
#include "platform/windows/wine_test_util.h"

namespace zelqora::platform {
namespace {

constexpr BYTE kInheritFlags =
    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE | NO_PROPAGATE_INHERIT_ACE;

// An access list as SID, rights and inheritance flags of each allow entry; other entries show
// up as "<not an allow entry>".
struct Acl {
  bool is_protected = false;
  std::set<std::tuple<std::string, DWORD, BYTE>> entries;
};

Acl Describe(PSECURITY_DESCRIPTOR sd) {
  Acl out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD rev = 0;
  GetSecurityDescriptorControl(sd, &control, &rev);
  out.is_protected = control & SE_DACL_PROTECTED;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.entries.insert({"<not an allow entry>", 0, 0});
      continue;
    }
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(&allowed->SidStart, &sid);
    out.entries.insert(
        {sid ? Narrow(sid) : "?", allowed->Mask, allowed->Header.AceFlags & kInheritFlags});
    LocalFree(sid);
  }
  return out;
}

Acl ReadAcl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &sd);
  EXPECT_EQ(rc, DWORD{ERROR_SUCCESS}) << path;
  if (rc != ERROR_SUCCESS) return {};
  Acl acl = Describe(sd);
  LocalFree(sd);
  return acl;
}

std::set<std::tuple<std::string, DWORD, BYTE>> FullControlFor(std::vector<std::string> sids) {
  std::set<std::tuple<std::string, DWORD, BYTE>> out;
  for (const auto& s : sids) {
    out.insert({s, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE});
  }
  return out;
}

bool IsDir(const std::string& path) {
  DWORD a = GetFileAttributesW(Widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(DataRootSDDLTest, ProtectedFullControlInheritedInside) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Duplicates and the two built-in accounts are listed once.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      Widen(windows::DataRootSDDL({"S-1-5-19", "S-1-5-18", "S-1-5-19"})).c_str(), SDDL_REVISION_1,
      &sd, nullptr));
  Acl acl = Describe(sd);
  LocalFree(sd);
  EXPECT_TRUE(acl.is_protected);
  EXPECT_EQ(acl.entries, FullControlFor({"S-1-5-18", "S-1-5-32-544", "S-1-5-19"}));
}

constexpr uint8_t kOICI = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;

TEST(DataRootJudgeTest, OnlyARootThatIsOursInEveryRespectIsTrusted) {
  using windows::RootVerdict;
  const std::string kService = "S-1-5-80-1-2-3-4-5";
  const std::string kUser = "S-1-5-21-100-200-300-1001";
  const std::set<std::string> expected = {"S-1-5-18", "S-1-5-32-544", kService};
  using Entry = std::tuple<std::string, uint32_t, uint8_t>;
  auto full = [&](const std::string& sid, uint8_t flags = kOICI) {
    return Entry{sid, FILE_ALL_ACCESS, flags};
  };
  const std::set<Entry> ours = {full("S-1-5-18"), full("S-1-5-32-544"), full(kService)};
  auto view = [&](std::string owner, std::set<Entry> entries, bool is_protected = true) {
    windows::AclView v;
    v.owner = std::move(owner);
    v.is_protected = is_protected;
    v.entries = std::move(entries);
    return v;
  };
  auto with = [&](std::set<Entry> e, const Entry& extra) {
    e.insert(extra);
    return e;
  };
  auto without = [&](std::set<Entry> e, const std::string& sid) {
    e.erase(full(sid));
    return e;
  };
  windows::AclView deny = view("S-1-5-18", ours);
  deny.only_allow_entries = false;
  windows::AclView no_list = view("S-1-5-18", {});
  no_list.only_allow_entries = false;
  windows::AclView link = view("S-1-5-18", ours);
  link.is_link = true;
  windows::AclView open_link = view(kUser, with(ours, full("S-1-1-0")), false);
  open_link.is_link = true;

  struct Case {
    const char* what;
    windows::AclView v;
    RootVerdict want;
  } cases[] = {
      {"ours, owned by SYSTEM", view("S-1-5-18", ours), RootVerdict::kTrusted},
      {"ours, owned by Administrators", view("S-1-5-32-544", ours), RootVerdict::kTrusted},
      {"ours, owned by this process's account", view(kService, ours), RootVerdict::kTrusted},
      {"a foreign entry beside ours (a user who made the root)",
       view("S-1-5-32-544", with(ours, full(kUser))), RootVerdict::kReapply},
      {"Everyone beside ours", view("S-1-5-18", with(ours, full("S-1-1-0"))),
       RootVerdict::kReapply},
      {"a user as owner", view(kUser, ours), RootVerdict::kReapply},
      {"the service account missing", view("S-1-5-32-544", without(ours, kService)),
       RootVerdict::kReapply},
      {"inherited entries (not protected)",
       view("S-1-5-32-544",
            {full("S-1-5-18", kOICI | INHERITED_ACE), full("S-1-5-32-544", kOICI | INHERITED_ACE),
             full("S-1-5-32-545", kOICI | INHERITED_ACE)},
            false),
       RootVerdict::kReapply},
      {"ours, but not protected", view("S-1-5-18", ours, false), RootVerdict::kReapply},
      {"an entry that came from above in a protected list",
       view("S-1-5-18", with(without(ours, kService), full(kService, kOICI | INHERITED_ACE))),
       RootVerdict::kReapply},
      {"an entry not inherited inside",
       view("S-1-5-18", with(without(ours, kService), full(kService, 0))), RootVerdict::kReapply},
      {"an entry with read rights only",
       view("S-1-5-18", with(without(ours, kService), Entry{kService, FILE_GENERIC_READ, kOICI})),
       RootVerdict::kReapply},
      {"a deny or audit entry", deny, RootVerdict::kReapply},
      {"no list at all", no_list, RootVerdict::kReapply},
      {"a link, otherwise ours", link, RootVerdict::kRefuse},
      {"a link, open", open_link, RootVerdict::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::JudgeRoot(c.v, expected, kService), c.want) << c.what;
  }
  // Owned by an account that is not this process's: "ours, owned by this process's account"
  // judged by an administrator's run.
  EXPECT_EQ(windows::JudgeRoot(view(kService, ours), expected, kUser), RootVerdict::kReapply);
}

class DataRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    ASSERT_GT(n, 0u);
    dir_ = Narrow(std::wstring_view(tmp, n)) + "zelqora data root " +
           std::to_string(GetCurrentProcessId()) + "\\" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = dir_ + "\\Zelqora";
    auto me = CurrentUserSID();
    ASSERT_TRUE(me.ok()) << me.error().Message();
    // An administrator's run reaches the root through the Administrators entry and adds none
    // of its own.
    PSID admins = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &admins));
    BOOL member = FALSE;
    CheckTokenMembership(nullptr, admins, &member);
    LocalFree(admins);
    if (*me != "S-1-5-18" && !member) self_ = {*me};
  }
  // SYSTEM, Administrators, this process's own entry if it needs one, and `more`.
  std::vector<std::string> Ours(std::vector<std::string> more = {}) const {
    std::vector<std::string> out = {"S-1-5-18", "S-1-5-32-544"};
    out.insert(out.end(), self_.begin(), self_.end());
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Widen(dir_)), ec);
  }

  // The root's list read back: exactly the wanted entries, protected. Wine keeps no access
  // lists on this file system (it makes one up from the Unix mode), which is said and skipped.
  void ExpectRootList(const std::vector<std::string>& sids) {
    Acl acl = ReadAcl(root_);
    const auto want = FullControlFor(sids);
    if (wintest::RunningUnderWine() && (acl.entries != want || !acl.is_protected)) {
      // Wine writes no access list to the Unix file (no extended attribute) and reports one
      // made from the Unix mode instead.
      wintest::NoteSkipped("the data root's access list read back from " + root_ +
                           " (Wine keeps no access lists of folders)");
      return;
    }
    EXPECT_TRUE(acl.is_protected);
    EXPECT_EQ(acl.entries, want);
    // The folders inside carry the same entries, inherited, and nothing else.
    for (const char* sub : {"logs", "wal"}) {
      Acl inside = ReadAcl(root_ + "\\" + sub);
      EXPECT_FALSE(inside.is_protected) << sub;
      EXPECT_EQ(inside.entries, want) << sub;
    }
  }

  std::string dir_, root_;
  std::vector<std::string> self_;
};

TEST_F(DataRootTest, ANewRootGetsItsOwnListAndItsFolders) {
  ASSERT_FALSE(PrepareDataRoot(root_, {"S-1-5-19"}));
  EXPECT_TRUE(IsDir(root_ + "\\logs"));
  EXPECT_TRUE(IsDir(root_ + "\\wal"));
  ExpectRootList(Ours({"S-1-5-19"}));
  // Again on a root that is already right: nothing to do, no error.
  EXPECT_FALSE(PrepareDataRoot(root_, {"S-1-5-19"}));
}

TEST_F(DataRootTest, AnOpenExistingRootIsTightened) {
  ASSERT_FALSE(MakeDirs(dir_));
  // Open to Everyone and the Users group, and inheriting from above: what C:\ProgramData gives.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;BU)", SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(Widen(root_).c_str(), &sa));
  LocalFree(sd);
  ASSERT_FALSE(MakeDirs(root_ + "\\logs"));
  // Whatever lies in an open root may have been put there by anyone.
  auto planted = CreateExclusive(root_ + "\\vm-agent.yaml");
  ASSERT_TRUE(planted.ok()) << planted.error().Message();
  ASSERT_FALSE(WriteAll(*planted, "cmp_api_url: x\n"));
  EXPECT_FALSE(Close(*planted));

  ASSERT_FALSE(PrepareDataRoot(root_));
  EXPECT_TRUE(IsDir(root_ + "\\wal"));
  ExpectRootList(Ours());
  Acl file = ReadAcl(root_ + "\\vm-agent.yaml");
  const auto want = FullControlFor(Ours());
  if (wintest::RunningUnderWine() && (file.entries != want || !file.is_protected)) {
    wintest::NoteSkipped("the access list of a file in a tightened root (Wine keeps none)");
  } else {
    EXPECT_TRUE(file.is_protected);
    EXPECT_EQ(file.entries, want);
  }
}

TEST_F(DataRootTest, ARootThatIsALinkIsNotUsed) {
  // Made by someone else, a link would have the agent change and fill a folder elsewhere.
  const std::string target = dir_ + "\\elsewhere";
  ASSERT_FALSE(MakeDirs(target));
  if (!CreateSymbolicLinkW(
          Widen(root_).c_str(), Widen(target).c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no folder links here: " << GetLastError();
  }
  const DWORD attrs = GetFileAttributesW(Widen(root_).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Wine makes a Unix link it then cannot open as a folder link (the attributes fail).
    RemoveDirectoryW(Widen(root_).c_str());
    DeleteFileW(Widen(root_).c_str());
    GTEST_SKIP() << "the folder link made here does not read back as one (attributes " << attrs
                 << ")";
  }
  base::Error err = PrepareDataRoot(root_);
  EXPECT_TRUE(err.Is(ErrDataRootLink())) << err.Message();
  EXPECT_FALSE(IsDir(target + "\\logs"));
  RemoveDirectoryW(Widen(root_).c_str());
}

// Made before the agent by someone who named themselves beside the expected accounts in a
// protected list: not trusted as it is, and so is an expected account that is missing.
TEST_F(DataRootTest, AClosedRootWithOtherAccountsIsReapplied) {
  ASSERT_FALSE(MakeDirs(dir_));
  const std::string kUser = "S-1-5-21-100-200-300-1001";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      Widen(windows::DataRootSDDL(Ours({kUser}))).c_str(), SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(Widen(root_).c_str(), &sa));
  LocalFree(sd);
  auto token = CreateExclusive(root_ + "\\token");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  ASSERT_FALSE(WriteAll(*token, "one-time"));
  EXPECT_FALSE(Close(*token));

  // The service's account (LocalService stands in for it) is added, the user taken out.
  ASSERT_FALSE(PrepareDataRoot(root_, {"S-1-5-19"}));
  ExpectRootList(Ours({"S-1-5-19"}));
  Acl file = ReadAcl(root_ + "\\token");
  const auto want = FullControlFor(Ours({"S-1-5-19"}));
  if (wintest::RunningUnderWine() && (file.entries != want || !file.is_protected)) {
    wintest::NoteSkipped("the access list of the token in a re-applied root (Wine keeps none)");
  } else {
    EXPECT_EQ(file.entries, want);
  }
  // A run that does not name the service's account takes it out again: main names it on
  // every run, so that the list the service needs stays.
  ASSERT_FALSE(PrepareDataRoot(root_));
  ExpectRootList(Ours());
}

TEST_F(DataRootTest, AnAccountThatDoesNotExistIsAnError) {
  base::Error err = PrepareDataRoot(root_, {"NT SERVICE\\zelqora-no-such-account"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("account \"NT SERVICE\\\\zelqora-no-such-account\""),
            std::string::npos)
      << err.Message();
}

}  // namespace
}  // namespace zelqora::platform
