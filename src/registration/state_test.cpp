/*
 * Checks saving and loading of the state file in a real folder on disk, with chosen steps made to
 * fail. A fixture gives each test its own temporary folder and helpers to write raw text, read the
 * bytes back and list leftover files. Tests save through the real file system or a
 * FaultyFileSystem, which is told its faults before Save and can be asked for its calls
 * afterwards. Results are compared as bytes, as loaded State values or as error text.
 */
#include "registration/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/fs_test_util.h"

namespace zelqora::registration {
namespace {

namespace fs = std::filesystem;
using platform::FaultyFileSystem;
using Op = FaultyFileSystem::Op;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "state-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, so it needs a writable string rather
    // than a literal.
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/state.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps newlines as given, and the stream closes at the end of the statement, so the
  // text is in the file before a load follows.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Read() { return base::ReadFile(path_).value(); }
  // Everything in the folder besides the state file itself.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path() != path_) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Descriptors this process has open.
  static size_t OpenDescriptors() {
    size_t n = 0;
    // The iteration holds a descriptor of its own, which is counted too, so only the difference
    // between two calls means anything.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }

  std::string dir_, path_;
  FaultyFileSystem files_;  // the real file system, with faults on demand
};

// The values follow the field order of State and all differ, so two members swapped in writing
// show up in the exact layout.
const State kFull{
    "agent-1", "vm-2", "org-3", "eu-west", "rt-secret", "collector:443", "2025-03-01T08:15:30Z"};

TEST_F(StateTest, WritesExactLayout) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the save
  // succeeded.
  ASSERT_FALSE(kFull.Save(path_));
  EXPECT_EQ(Read(),
            "{\n"
            "  \"agent_id\": \"agent-1\",\n"
            "  \"vm_id\": \"vm-2\",\n"
            "  \"org_id\": \"org-3\",\n"
            "  \"region\": \"eu-west\",\n"
            "  \"refresh_token\": \"rt-secret\",\n"
            "  \"collector_endpoint\": \"collector:443\",\n"
            "  \"registered_at\": \"2025-03-01T08:15:30Z\"\n"
            "}");

  // Covers the two departures from the plain layout: an empty endpoint drops its line, and a
  // quote, a backslash and a newline are escaped.
  State no_endpoint = kFull;
  no_endpoint.collector_endpoint.clear();
  no_endpoint.agent_id = "quote\" back\\ nl\n";
  ASSERT_FALSE(no_endpoint.Save(path_));
  EXPECT_EQ(Read(),
            "{\n"
            "  \"agent_id\": \"quote\\\" back\\\\ nl\\n\",\n"
            "  \"vm_id\": \"vm-2\",\n"
            "  \"org_id\": \"org-3\",\n"
            "  \"region\": \"eu-west\",\n"
            "  \"refresh_token\": \"rt-secret\",\n"
            "  \"registered_at\": \"2025-03-01T08:15:30Z\"\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(strays().empty());
}

TEST_F(StateTest, RoundTripsEveryCombinationOfEmptyFields) {
  // 128 saves: skip the disk flushes, which another test checks.
  files_.Fail(Op::kSync, base::Error());
  files_.Fail(Op::kSyncDir, base::Error());
  // Each bit of mask empties one field: mask 33 is bits 0 and 5, which clears agent_id and
  // collector_endpoint.
  for (unsigned mask = 0; mask < (1u << 7); ++mask) {
    State st = kFull;
    std::string* fields[] = {&st.agent_id,     &st.vm_id,         &st.org_id,
                             &st.region,       &st.refresh_token, &st.collector_endpoint,
                             &st.registered_at};
    for (int i = 0; i < 7; ++i) {
      if (mask & (1u << i)) fields[i]->clear();
    }
    ASSERT_FALSE(st.Save(path_, files_)) << mask;
    auto back = LoadState(path_);
    ASSERT_TRUE(back.ok()) << back.error();
    // An empty endpoint is missing from the file while the other empty fields are stored as "",
    // yet both must load as empty strings.
    EXPECT_EQ(*back, st) << "mask " << mask;
  }
}

TEST_F(StateTest, ReaderAcceptsAnyObjectOfStrings) {
  struct Case {
    std::string text;
    State want;
  };
  const Case cases[] = {
      {R"({"registered_at":"t","agent_id":"a","extra":42,"nested":{"x":[1]}})",
       State{"a", "", "", "", "", "", "t"}},
      {" \n\t{ \"refresh_token\" : \"r\" , \"vm_id\":null }\n", State{"", "", "", "", "r", "", ""}},
      {R"({"agent_id":"\u00e9\ud83d\ude00"})",
       State{"\xc3\xa9\xf0\x9f\x98\x80", "", "", "", "", "", ""}},
      {"{}", State{}},
  };
  for (const auto& c : cases) {
    Write(c.text);
    auto got = LoadState(path_);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST_F(StateTest, LoadErrors) {
  auto missing = LoadState(dir_ + "/nope.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "state: read: no such file or directory");
  // The wrapped error must still match ErrNotExist, so that a caller can tell a missing file from
  // a damaged one.
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));

  struct Case {
    std::string text;
    std::string want_sub;
  };
  // The cases fail at three points: text that does not parse, a member of the wrong type, and
  // valid JSON that is not an object.
  const Case cases[] = {
      {"", "end of input"},
      {"not json", "syntax error"},
      {R"({"agent_id": 5})", "member \"agent_id\": expected string, found number"},
      {R"({"refresh_token": true})", "member \"refresh_token\": expected string, found boolean"},
      {R"({"region": ["eu"]})", "found array"},
      {"[]", "expected a JSON object, found array"},
      {"null", "expected a JSON object, found null"},
      // A file cut off inside the token: the message must not quote what it read.
      {R"({"refresh_token": "rt-supersecret)", "missing closing quote"},
      {R"({"refresh_token": "rt-supersecret" x)", "syntax error"},
  };
  for (const auto& c : cases) {
    Write(c.text);
    auto got = LoadState(path_);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_THAT(got.error().Message(), StartsWith("state: parse JSON: ")) << c.text;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want_sub)) << c.text;
    EXPECT_THAT(got.error().Message(), ::testing::Not(HasSubstr("supersecret")));
  }
}

TEST_F(StateTest, SaveReplacesWholeFile) {
  // A save that wrote over the old bytes without truncating would leave a tail of x's. The small
  // state takes 114 bytes, well under the limit below.
  Write(std::string(5000, 'x'));
  State small{"a", "", "", "", "", "", ""};
  ASSERT_FALSE(small.Save(path_));
  auto back = LoadState(path_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, small);
  EXPECT_LT(Read().size(), 200u);
}

TEST_F(StateTest, FailedSaveLeavesOldFileAndNoTempFile) {
  ASSERT_FALSE(kFull.Save(path_));
  const std::string before = Read();
  struct Case {
    Op op;
    int err;
    std::string want;
  };
  // Listed in the order Save takes the steps; the expected text is the step's prefix followed by
  // the system's message for the error number.
  const Case cases[] = {
      {Op::kCreateExclusive, EACCES, "state: create temp: permission denied"},
      {Op::kWrite, ENOSPC, "state: write temp: no space left on device"},
      {Op::kRestrictToOwner, EPERM, "state: chmod temp: operation not permitted"},
      {Op::kSync, EIO, "state: sync temp: input/output error"},
      // The descriptor is gone all the same, as after a failed close(2).
      {Op::kClose, EIO, "state: close temp: input/output error"},
      {Op::kReplace, EACCES, "state: rename: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A new instance for each case, since a fault left from an earlier step would stop Save before
    // it reached the one under test.
    FaultyFileSystem files;
    files.Fail(c.op, base::Error::FromErrno(c.err));
    State other = kFull;
    // The new record has to differ from the old one, or the comparison with the earlier bytes
    // could not show that the file was replaced.
    other.agent_id = "changed";
    const size_t open_before = OpenDescriptors();
    base::Error err = other.Save(path_, files);
    EXPECT_EQ(OpenDescriptors(), open_before) << "the temporary file was left open";
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(err.Cause().Errno(), c.err);
    EXPECT_EQ(Read(), before);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(strays().empty()) << strays().front();
  }
}

TEST_F(StateTest, NameTakenByAnotherFileIsSkipped) {
  // The first two names exist already (as another process's temporary files would).
  files_.Fail(Op::kCreateExclusive, base::Error::FromErrno(EEXIST), 0, 2);
  ASSERT_FALSE(kFull.Save(path_, files_));
  EXPECT_EQ(files_.Count(Op::kCreateExclusive), 3);
  EXPECT_EQ(*LoadState(path_), kFull);
  EXPECT_TRUE(strays().empty());
}

TEST_F(StateTest, SaveIntoMissingFolderCreatesNothing) {
  // Save does not create folders; the caller has to make the data folder beforehand.
  base::Error err = kFull.Save(dir_ + "/missing/state.json");
  EXPECT_EQ(err.Message(), "state: create temp: no such file or directory");
  EXPECT_TRUE(err.Is(base::ErrNotExist()));
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

// Checks, at the moment of the rename, that the file about to take the state file's name is
// a ".state-<n>.tmp" beside it and already owner-only.
class RenameChecker : public FaultyFileSystem {
 public:
  base::Error Replace(const std::string& from, const std::string& to) override {
    // EXPECT is used because ASSERT returns from the function without a value, which does not
    // compile where an Error is returned. The checks come before the forwarded call, after which
    // the temporary name no longer exists.
    EXPECT_THAT(fs::path(from).filename().string(),
                ::testing::MatchesRegex("\\.state-[0-9]+\\.tmp"));
    EXPECT_EQ(fs::path(from).parent_path(), fs::path(to).parent_path());
    struct stat st;
    EXPECT_EQ(::stat(from.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "visible under its name before it is owner-only";
    return FaultyFileSystem::Replace(from, to);
  }
};

TEST_F(StateTest, SaveFlushesTempBeforeRenameAndFolderAfter) {
  RenameChecker files;
  files.RecordCalls();
  // A file system that cannot flush a folder: still a success.
  files.Fail(Op::kSyncDir, base::Error::FromErrno(EINVAL));
  EXPECT_FALSE(kFull.Save(path_, files));
  std::vector<std::string> order;
  // Other calls are left out, so the comparison fixes only the order of the flushes and the
  // rename. The folder flush is expected in the list although it fails.
  for (const auto& call : files.Calls()) {
    if (call.op == Op::kSync) order.push_back("sync temp");
    if (call.op == Op::kReplace) order.push_back("rename");
    if (call.op == Op::kSyncDir) order.push_back("sync dir " + call.path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sync temp", "rename", "sync dir " + dir_}));
  EXPECT_EQ(*LoadState(path_), kFull);
}

TEST_F(StateTest, MarshalRejectsInvalidUTF8WithoutQuotingIt) {
  State bad = kFull;
  // The byte ff cannot occur in valid UTF-8. The hyphen after it also ends the hex escape, which
  // would otherwise take in any hex digits that follow.
  bad.refresh_token = "rt-\xff-supersecret";
  base::Error err = bad.Save(path_);
  EXPECT_THAT(err.Message(), StartsWith("state: marshal: "));
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("supersecret")));
  // Marshalling comes before the temporary file is created, so a record that cannot be encoded
  // leaves the disk untouched.
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace zelqora::registration
