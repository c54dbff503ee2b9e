#include "platform/data_root.h"

#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "platform/windows/data_root.h"
#include "platform/windows/files.h"
#include "platform/windows/handle.h"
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
const std::string kSystem = "S-1-5-18";
const std::string kAdmins = "S-1-5-32-544";
const std::string kService = "S-1-5-80-1-2-3-4-5";
const std::string kUser = "S-1-5-21-100-200-300-1001";
// An administrator's own account: a member of Administrators, as a file made on a Windows client
// edition by an elevated administrator is owned by it.
const std::string kAdminUser = "S-1-5-21-100-200-300-500";
const std::string kUnknown = "S-1-5-21-900-900-900-1107";

using Entry = std::tuple<std::string, uint32_t, uint8_t>;
Entry Full(const std::string& sid, uint8_t flags = kOICI) {
  return Entry{sid, FILE_ALL_ACCESS, flags};
}
windows::AclView View(std::string owner, std::set<Entry> entries, bool is_protected = true) {
  windows::AclView v;
  v.owner = std::move(owner);
  v.is_protected = is_protected;
  v.entries = std::move(entries);
  return v;
}

// Security calls that answer with the owners and lists a test gives, by path; anything not
// given is the agent's own. Wine keeps no access lists, so the decision is driven from here
// while the folders are set aside and made for real. Accounts in `members` are members of
// Administrators; asking after one in `unknown` fails; any other is no member.
class FakeSecurity final : public windows::RootSecurity {
 public:
  std::string self = kSystem;
  bool is_admin = false;
  std::map<std::wstring, windows::AclView> views;
  windows::AclView ours = View(kSystem, {Full(kSystem), Full(kAdmins)});
  std::set<std::string> members;
  std::set<std::string> unknown;
  mutable std::vector<std::wstring> read;
  mutable std::vector<std::string> asked;

  base::Result<std::string> Self() const override { return self; }
  bool IsAdministrator() const override { return is_admin; }
  base::Result<bool> IsAdministratorsMember(const std::string& sid) const override {
    asked.push_back(sid);
    if (unknown.count(sid)) return base::Error::New("the domain cannot be reached");
    return members.count(sid) > 0;
  }
  base::Result<windows::AclView> Read(void*, const std::wstring& path) const override {
    read.push_back(path);
    auto it = views.find(path);
    return it == views.end() ? ours : it->second;
  }
};

TEST(DataRootJudgeTest, AnythingOwnedOrListedByAnotherAccountIsForeign) {
  const std::set<std::string> allowed = {kSystem, kAdmins, kService};
  FakeSecurity security;
  security.members = {kAdminUser};
  security.unknown = {kUnknown};
  const std::set<Entry> ours = {Full(kSystem), Full(kAdmins), Full(kService)};
  auto with = [](std::set<Entry> e, const Entry& extra) {
    e.insert(extra);
    return e;
  };
  windows::AclView deny = View(kSystem, ours);
  deny.only_allow_entries = false;
  windows::AclView link = View(kSystem, ours);
  link.is_link = true;
  struct Case {
    const char* what;
    windows::AclView v;
    const char* why;  // nullptr: the agent's
  } cases[] = {
      {"ours, owned by SYSTEM", View(kSystem, ours), nullptr},
      {"ours, owned by Administrators", View(kAdmins, ours), nullptr},
      {"ours, owned by the service's account", View(kService, ours), nullptr},
      {"an allowed account with less than full control", View(kSystem, {Full(kSystem)}), nullptr},
      {"entries of ours inherited from the root",
       View(kSystem, {Full(kSystem, INHERITED_ACE)}, false), nullptr},
      {"an administrator's own account as owner", View(kAdminUser, ours), nullptr},
      {"an administrator's own entry, as a state file written from their console",
       View(kAdminUser, with(ours, Full(kAdminUser, 0))), nullptr},
      {"a user as owner", View(kUser, ours),
       "owned by S-1-5-21-100-200-300-1001 (not a member of Administrators)"},
      {"an owner whose membership cannot be looked up", View(kUnknown, ours),
       "owned by S-1-5-21-900-900-900-1107 (membership of Administrators not known: the domain "
       "cannot be reached)"},
      {"no owner", View("", ours), "owned by nobody"},
      {"a user's entry beside ours", View(kSystem, with(ours, Full(kUser))),
       "an access entry for S-1-5-21-100-200-300-1001"},
      {"Everyone with read rights",
       View(kAdmins, with(ours, Entry{"S-1-1-0", FILE_GENERIC_READ, 0})),
       "an access entry for S-1-1-0"},
      {"a deny entry or no list at all", deny, "an access list that is missing"},
      {"a link, otherwise ours", link, "a link or junction"},
  };
  for (const auto& c : cases) {
    windows::TrustedAccounts trusted(allowed, security);
    auto why = windows::WhyForeign(c.v, trusted);
    if (!c.why) {
      EXPECT_FALSE(why.has_value()) << c.what << ": " << why.value_or("");
      continue;
    }
    ASSERT_TRUE(why.has_value()) << c.what;
    EXPECT_NE(why->find(c.why), std::string::npos) << c.what << ": " << *why;
  }
}

TEST(DataRootJudgeTest, OnlyTheExactListIsLeftAsItIs) {
  const std::set<std::string> expected = {kSystem, kAdmins, kService};
  const std::set<Entry> ours = {Full(kSystem), Full(kAdmins), Full(kService)};
  EXPECT_TRUE(windows::HasExactList(View(kSystem, ours), expected));
  EXPECT_FALSE(windows::HasExactList(View(kSystem, ours, false), expected)) << "not protected";
  EXPECT_FALSE(windows::HasExactList(View(kSystem, {Full(kSystem), Full(kAdmins)}), expected))
      << "the service's account missing";
  EXPECT_FALSE(windows::HasExactList(
      View(kSystem, {Full(kSystem), Full(kAdmins), Full(kService, 0)}), expected))
      << "an entry not inherited inside";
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
    ASSERT_FALSE(MakeDirs(dir_));
    auto me = CurrentUserSID();
    ASSERT_TRUE(me.ok()) << me.error().Message();
    // An administrator's run reaches the root through the Administrators entry and adds none
    // of its own.
    if (*me != kSystem && !windows::HostRootSecurity().IsAdministrator()) self_ = {*me};
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Widen(dir_)), ec);
  }
  // SYSTEM, Administrators, this process's own entry if it needs one, and `more`.
  std::vector<std::string> Ours(std::vector<std::string> more = {}) const {
    std::vector<std::string> out = {kSystem, kAdmins};
    out.insert(out.end(), self_.begin(), self_.end());
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  void Write(const std::string& path, std::string_view bytes) {
    auto f = CreateExclusive(path);
    ASSERT_TRUE(f.ok()) << path << ": " << f.error().Message();
    ASSERT_FALSE(WriteAll(*f, bytes));
    ASSERT_FALSE(Close(*f));
  }
  std::string Read(const std::string& path) {
    auto f = OpenRead(path);
    if (!f.ok()) return "<missing>";
    std::string out(4096, '\0');
    auto n = platform::Read(*f, out.data(), out.size());
    Close(*f);
    out.resize(n.ok() ? *n : 0);
    return out;
  }
  // The names in a folder, sorted.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(Widen(dir)), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The root's list read back: exactly the wanted entries, protected. Wine keeps no access
  // lists on this file system (it makes one up from the Unix mode), which is said and skipped.
  void ExpectRootList(const std::vector<std::string>& sids) {
    Acl acl = ReadAcl(root_);
    const auto want = FullControlFor(sids);
    if (wintest::RunningUnderWine() && (acl.entries != want || !acl.is_protected)) {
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
  auto prepared = PrepareDataRoot(root_, {"S-1-5-19"});
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  EXPECT_EQ(prepared->set_aside_as, "");
  EXPECT_TRUE(IsDir(root_ + "\\logs"));
  EXPECT_TRUE(IsDir(root_ + "\\wal"));
  ExpectRootList(Ours({"S-1-5-19"}));
  // Again, with the calls of this machine: on Windows the root is the agent's and stays.
  Write(root_ + "\\state.json", "{}");
  prepared = PrepareDataRoot(root_, {"S-1-5-19"});
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  if (wintest::RunningUnderWine() && !prepared->set_aside_as.empty()) {
    wintest::NoteSkipped(
        "a root made by the agent kept on the next run (Wine reports lists made "
        "up from the Unix mode: " +
        prepared->reason + ")");
    return;
  }
  EXPECT_EQ(prepared->set_aside_as, "") << prepared->reason;
  EXPECT_EQ(Read(root_ + "\\state.json"), "{}");
}

// The shapes a data root can have when the agent finds it: what someone else made (or could
// have changed) is set aside with everything in it and a new root made; the agent's own keeps
// its state, unsent data and configuration.
TEST_F(DataRootTest, RootShapes) {
  struct Case {
    const char* what;
    // Made on disk before the agent runs, relative to the root; a name ending in "\\" is a folder.
    std::vector<std::string> made;
    // Owners and lists the security calls report, relative to the root ("" is the root itself).
    std::map<std::string, windows::AclView> views;
    std::vector<std::string> accounts;
    bool set_aside;
    std::string reason_has;
    // Accounts the security calls call members of Administrators, and those they cannot tell of.
    std::set<std::string> members = {};
    std::set<std::string> unknown = {};
  };
  const std::set<Entry> ours = {Full(kSystem), Full(kAdmins)};
  const auto inherited =
      std::set<Entry>{Full(kSystem, kOICI | INHERITED_ACE), Full(kAdmins, kOICI | INHERITED_ACE)};
  auto link = [](windows::AclView v) {
    v.is_link = true;
    return v;
  };
  auto no_list = [](windows::AclView v) {
    v.only_allow_entries = false;
    return v;
  };
  auto with_user = [](std::set<Entry> e) {
    e.insert(Full(kUser));
    return e;
  };
  // As the agent's own state file is made: a list of its own naming the account that wrote it.
  const windows::AclView admin_state =
      View(kAdminUser, {Full(kAdminUser, 0), Full(kSystem, 0), Full(kAdmins, 0)});
  const std::vector<std::string> agent_files = {"vm-agent.yaml",  "state.json",       "token",
                                                "wal\\",          "wal\\metrics.wal", "logs\\",
                                                "logs\\agent.log"};
  const Case cases[] = {
      {"made by a user, with a vm-agent.yaml of theirs",
       {"vm-agent.yaml"},
       {{"", View(kUser, with_user(ours))}},
       {},
       true,
       "owned by " + kUser},
      {"owned by SYSTEM with a foreign entry",
       {"vm-agent.yaml"},
       {{"", View(kSystem, with_user(ours))}},
       {},
       true,
       "an access entry for " + kUser},
      {"open to the machine's users, as a folder inheriting from ProgramData is",
       {},
       {{"", View(kAdmins,
                  {Full(kSystem, kOICI | INHERITED_ACE), Full(kAdmins, kOICI | INHERITED_ACE),
                   Entry{"S-1-5-32-545", FILE_GENERIC_READ | FILE_ADD_FILE, kOICI | INHERITED_ACE}},
                  false)}},
       {},
       true,
       "an access entry for S-1-5-32-545"},
      {"a link or junction",
       {"vm-agent.yaml"},
       {{"", link(View(kSystem, ours))}},
       {},
       true,
       "a link or junction"},
      {"ours, with a vm-agent.yaml a user planted",
       {"vm-agent.yaml"},
       {{"vm-agent.yaml", View(kUser, inherited, false)}},
       {},
       true,
       "vm-agent.yaml: owned by " + kUser},
      {"ours, with a state.json that is a link",
       {"state.json"},
       {{"state.json", link(View(kSystem, inherited, false))}},
       {},
       true,
       "state.json: a link or junction"},
      {"ours, with a wal folder that is a junction",
       {"wal\\"},
       {{"wal", link(View(kSystem, inherited, false))}},
       {},
       true,
       "wal: a link or junction"},
      {"ours, with a file deep inside that a user may read",
       {"wal\\", "wal\\old\\", "wal\\old\\metrics.wal"},
       {{"wal\\old\\metrics.wal", View(kSystem, with_user(inherited), false)}},
       {},
       true,
       "metrics.wal: an access entry for " + kUser},
      {"ours, with no list at all",
       {},
       {{"", no_list(View(kSystem, {}))}},
       {},
       true,
       "access list that is missing"},
      {"a file where the root belongs", {"<file>"}, {}, {}, true, "not a folder"},
      {"folders nested deeper than the agent's ever are",
       {"d\\", "d\\d\\", "d\\d\\d\\", "d\\d\\d\\d\\", "d\\d\\d\\d\\d\\", "d\\d\\d\\d\\d\\d\\",
        "d\\d\\d\\d\\d\\d\\d\\", "d\\d\\d\\d\\d\\d\\d\\d\\", "d\\d\\d\\d\\d\\d\\d\\d\\d\\"},
       {},
       {},
       true,
       "nested deeper than 8"},
      {"the agent's own, with its state, unsent data, log and configuration",
       agent_files,
       {},
       {},
       false,
       ""},
      {"the agent's own, lacking the service's account (given in place)",
       agent_files,
       {},
       {"S-1-5-19"},
       false,
       ""},
      {"the agent's own, with a token an administrator wrote (owned by their own account)",
       {"vm-agent.yaml", "token"},
       {{"token", View(kAdminUser, inherited, false)}},
       {},
       false,
       "",
       {kAdminUser}},
      {"made by an administrator's console run: the root, its configuration and state theirs",
       agent_files,
       {{"", View(kAdminUser, ours)},
        {"vm-agent.yaml", View(kAdminUser, inherited, false)},
        {"state.json", admin_state},
        {"wal\\metrics.wal", View(kAdminUser, inherited, false)}},
       {},
       false,
       "",
       {kAdminUser}},
      {"ours, with a token a user who is no administrator wrote",
       {"vm-agent.yaml", "token"},
       {{"token", View(kUser, inherited, false)}},
       {},
       true,
       "token: owned by " + kUser + " (not a member of Administrators)",
       {kAdminUser}},
      {"ours, with a token whose owner's membership cannot be looked up",
       {"vm-agent.yaml", "token"},
       {{"token", View(kUnknown, inherited, false)}},
       {},
       true,
       "token: owned by " + kUnknown + " (membership of Administrators not known",
       {kAdminUser},
       {kUnknown}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = dir_ + "\\case" + std::to_string(++n) + "\\Zelqora";
    ASSERT_FALSE(MakeDirs(dir_ + "\\case" + std::to_string(n)));
    std::vector<std::string> planted;
    if (c.made.size() == 1 && c.made[0] == "<file>") {
      Write(root, "not a folder");
    } else {
      ASSERT_FALSE(MakeDirs(root));
      for (const auto& m : c.made) {
        if (m.back() == '\\') {
          ASSERT_FALSE(MakeDirs(root + "\\" + m.substr(0, m.size() - 1)));
        } else {
          Write(root + "\\" + m, "from before: " + m);
          planted.push_back(m);
        }
      }
    }
    FakeSecurity security;
    security.members = c.members;
    security.unknown = c.unknown;
    for (const auto& [rel, v] : c.views) {
      security.views[Widen(rel.empty() ? root : root + "\\" + rel)] = v;
    }
    auto prepared = windows::PrepareDataRootWith(root, c.accounts, security);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    // Each account outside the agent's own is asked after once in a judgement.
    std::set<std::string> asked(security.asked.begin(), security.asked.end());
    EXPECT_EQ(asked.size(), security.asked.size());
    EXPECT_TRUE(IsDir(root + "\\logs"));
    EXPECT_TRUE(IsDir(root + "\\wal"));
    if (!c.set_aside) {
      EXPECT_EQ(prepared->set_aside_as, "") << prepared->reason;
      for (const auto& m : planted) EXPECT_EQ(Read(root + "\\" + m), "from before: " + m) << m;
      // Every item was judged, nothing followed.
      EXPECT_GE(security.read.size(), c.made.size() + 1);
      continue;
    }
    const std::string aside = prepared->set_aside_as;
    EXPECT_EQ(aside.rfind(root + ".untrusted-", 0), 0u) << aside;
    EXPECT_NE(prepared->reason.find(c.reason_has), std::string::npos) << prepared->reason;
    // The old root keeps everything for an administrator to look at; the new one holds none of
    // it, and was made with the list (nothing was read from it).
    for (const auto& m : planted) EXPECT_EQ(Read(aside + "\\" + m), "from before: " + m) << m;
    EXPECT_EQ(Names(root), (std::vector<std::string>{"logs", "wal"}));
  }
}

TEST_F(DataRootTest, EachSetAsideGetsANameOfItsOwn) {
  FakeSecurity security;
  security.views[Widen(root_)] = View(kUser, {});
  std::set<std::string> asides;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(MakeDirs(root_ + "\\wal"));
    Write(root_ + "\\wal\\metrics.wal", std::to_string(i));
    auto prepared = windows::PrepareDataRootWith(root_, {}, security);
    ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
    ASSERT_NE(prepared->set_aside_as, "");
    EXPECT_EQ(Read(prepared->set_aside_as + "\\wal\\metrics.wal"), std::to_string(i));
    asides.insert(prepared->set_aside_as);
    // The next round finds a new root made by the agent; it stands for one someone made again.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(Widen(root_)), ec);
  }
  EXPECT_EQ(asides.size(), 3u);
}

// Someone holds the root open without letting it be renamed: it can be neither used nor set
// aside, which is an error (the agent stops), and nothing is made or changed in it.
TEST_F(DataRootTest, ARootThatCannotBeSetAsideIsAnErrorAndNothingIsWritten) {
  ASSERT_FALSE(MakeDirs(root_));
  Write(root_ + "\\vm-agent.yaml", "cmp_api_url: theirs\n");
  windows::UniqueHandle held(CreateFileW(Widen(root_).c_str(), FILE_LIST_DIRECTORY,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(held);
  FakeSecurity security;
  security.views[Widen(root_)] = View(kUser, {});
  auto prepared = windows::PrepareDataRootWith(root_, {}, security);
  ASSERT_FALSE(prepared.ok());
  EXPECT_NE(prepared.error().Message().find("is not the agent's (owned by " + kUser +
                                            " (not a member of Administrators))"),
            std::string::npos)
      << prepared.error().Message();
  held.reset();
  EXPECT_EQ(Names(root_), (std::vector<std::string>{"vm-agent.yaml"}));
  EXPECT_EQ(Read(root_ + "\\vm-agent.yaml"), "cmp_api_url: theirs\n");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"Zelqora"})) << "nothing set aside";
}

// The machine's own answers on membership of Administrators.
TEST(DataRootHostSecurityTest, MembershipOfAdministrators) {
  const windows::RootSecurity& host = windows::HostRootSecurity();
  auto me = CurrentUserSID();
  ASSERT_TRUE(me.ok()) << me.error().Message();
  auto mine = host.IsAdministratorsMember(*me);
  // A process that holds the group runs as a member; one that does not may still be a member
  // whose elevation UAC withholds, so only the first is known here.
  if (host.IsAdministrator()) {
    if (wintest::RunningUnderWine() && !(mine.ok() && *mine)) {
      wintest::NoteSkipped("membership of this process's account in Administrators (Wine: " +
                           (mine.ok() ? std::string("no") : mine.error().Message()) + ")");
    } else {
      ASSERT_TRUE(mine.ok()) << mine.error().Message();
      EXPECT_TRUE(*mine);
    }
  }
  // Everyone is a well-known group, neither listed in Administrators nor a user account.
  auto everyone = host.IsAdministratorsMember("S-1-1-0");
  ASSERT_TRUE(everyone.ok()) << everyone.error().Message();
  EXPECT_FALSE(*everyone);
  // No such account: not known, which the judgement takes as no.
  EXPECT_FALSE(host.IsAdministratorsMember("S-1-5-21-1-2-3-987654").ok());
  EXPECT_FALSE(host.IsAdministratorsMember("not a SID").ok());
}

TEST_F(DataRootTest, AnAccountThatDoesNotExistIsAnErrorAndNothingIsMade) {
  auto prepared = PrepareDataRoot(root_, {"NT SERVICE\\zelqora-no-such-account"});
  ASSERT_FALSE(prepared.ok());
  EXPECT_NE(prepared.error().Message().find("account \"NT SERVICE\\\\zelqora-no-such-account\""),
            std::string::npos)
      << prepared.error().Message();
  EXPECT_FALSE(IsDir(root_));
}

}  // namespace
}  // namespace zelqora::platform
