/*
 * Exercises the installer's settings from the check through the encoded text to the files on disk.
 * The checking, encoding and YAML tests work on strings alone. The ApplySetup tests use the real
 * file system in a directory of their own, made before each test and deleted after it, and judge
 * the result by reading the files back.
 */
#include "installer/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "platform/paths.h"

namespace zelqora::installer {
namespace {

namespace fs = std::filesystem;

TEST(CheckSetupTest, PropertiesAreBoundedAndChecked) {
  // Each row breaks one rule at most, and error_has is the part of the message that shows which
  // value was refused. The URL that is too long has 8 + 2048 bytes, and the endpoint 255 + 2,
  // which also shows that the port counts towards the bound.
  struct Case {
    const char* what;
    SetupValues v;
    const char* error_has;  // nullptr: accepted
  } cases[] = {
      {"nothing given", {}, nullptr},
      {"https URL, endpoint, token",
       {"https://cmp.example.com/api", "collector.example.com:443", "t"},
       nullptr},
      {"http URL in capitals, IPv6 endpoint", {"HTTP://127.0.0.1:8080", "[::1]:4317", ""}, nullptr},
      {"a URL without scheme", {"cmp.example.com", "", ""}, "CMP_API_URL"},
      {"a file URL", {"file:///c:/x", "", ""}, "CMP_API_URL"},
      {"a URL with a line end (a second YAML key)",
       {"https://a\ncollector_endpoint_override: evil:1", "", ""},
       "CMP_API_URL"},
      {"a URL with a blank", {"https://a b", "", ""}, "CMP_API_URL"},
      {"a URL too long", {"https://" + std::string(kMaxURLBytes, 'a'), "", ""}, "CMP_API_URL"},
      {"an endpoint without port", {"", "collector", ""}, "COLLECTOR_ENDPOINT_OVERRIDE"},
      {"an endpoint with a quote", {"", "a\":1", ""}, "COLLECTOR_ENDPOINT_OVERRIDE"},
      {"an endpoint too long",
       {"", std::string(kMaxEndpointBytes, 'a') + ":1", ""},
       "COLLECTOR_ENDPOINT_OVERRIDE"},
      {"a token too long", {"", "", std::string(kMaxTokenBytes + 1, 't')}, "registration token"},
      {"a token with a NUL", {"", "", std::string("a\0b", 3)}, "registration token"},
      {"a token with shell and cmd characters", {"", "", "a&b|c^d%e\"f g\r\n"}, nullptr},
  };
  for (const auto& c : cases) {
    base::Error err = CheckSetup(c.v);
    if (!c.error_has) {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
      // An accepted row has no message to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(err) << c.what;
    EXPECT_NE(err.Message().find(c.error_has), std::string::npos)
        << c.what << ": " << err.Message();
    // An empty token is left out of this check, because searching for an empty string finds it in
    // any message.
    EXPECT_TRUE(c.v.token.empty() || err.Message().find(c.v.token) == std::string::npos)
        << "the token is never in an error";
  }
}

// The third token looks like encoded text itself, and the last holds a line end and a byte that is
// not valid UTF-8. Both come back only if decoding goes by the lengths and never searches within a
// value.
TEST(EncodeSetupTest, EveryByteComesBack) {
  const SetupValues cases[] = {
      {},
      {"https://x", "h:1", "tok"},
      {"", "", "12:34:"},
      {"https://a/?q=1:2", "", std::string("\r\n&|^%\"\xff", 8)},
  };
  for (const auto& v : cases) {
    auto back = DecodeSetup(EncodeSetup(v));
    ASSERT_TRUE(back.ok()) << EncodeSetup(v);
    EXPECT_EQ(back->cmp_api_url, v.cmp_api_url);
    EXPECT_EQ(back->collector_endpoint_override, v.collector_endpoint_override);
    EXPECT_EQ(back->token, v.token);
  }
}

TEST(EncodeSetupTest, MalformedTextIsRefused) {
  // Among these, "0:0:" lacks the third value, "0:0:0:x" has a byte left over, and "0:0:5:abc"
  // promises five bytes where three remain. The twenty-digit number is refused by its width before
  // it is converted.
  for (const char* text : {"", "0:0:", "0:0:0:x", "3:ab0:0:", "x:0:0:", "-1:0:0:",
                           "99999999999999999999:0:0:", "0:0:5:abc", ":0:0:"}) {
    EXPECT_FALSE(DecodeSetup(text).ok()) << text;
  }
  // The length is truthful here, 16384 bytes, and has only five digits, so it is the bound on the
  // whole text that refuses it.
  EXPECT_FALSE(DecodeSetup("0:0:" + std::to_string(kMaxTokenBytes * 4) + ":" +
                           std::string(kMaxTokenBytes * 4, 't'))
                   .ok());
}

TEST(InitialConfigTest, GivenKeysQuotedTheRestCommented) {
  // A token passed in with the other values must not reach the configuration file.
  EXPECT_EQ(InitialConfig({"https://a/\"x\\", "h:1", "secret"}).find("secret"), std::string::npos);
  const std::string text = InitialConfig({"https://a/\"x\\", "", ""});
  // The line end at the start of the search text ties the key to the beginning of a line, so a
  // commented key would not match. The quote and the backslash in the URL each gain one backslash.
  EXPECT_NE(text.find("\ncmp_api_url: \"https://a/\\\"x\\\\\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n# collector_endpoint_override:"), std::string::npos) << text;
}

// Gives each test an empty data root with a random name, so that runs side by side do not meet.
class ApplySetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("zelqora-setup-" + std::to_string(rd()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Root() const { return root_.string(); }
  // Reads in binary so that line ends are not translated on Windows. A missing file reads as an
  // empty string, which the comparisons with real content then catch.
  std::string Read(const char* name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root_;
};

TEST_F(ApplySetupTest, ConfigOnlyWhenMissingTokenExactlyAsGiven) {
  const std::string token = "tok&en|with^cmd%chars\"and no line end";
  ASSERT_FALSE(ApplySetup({"https://cmp.example.com", "c.example.com:443", token}, Root(),
                          platform::RealFileSystem()));
  // The expected text is built with an empty token, which makes no difference because
  // InitialConfig leaves the token out.
  EXPECT_EQ(Read("vm-agent.yaml"),
            InitialConfig({"https://cmp.example.com", "c.example.com:443", ""}));
  EXPECT_EQ(Read("token"), token);

  // An upgrade: the edited file stays, a new token replaces the old one whole, and no
  // temporary file is left.
  std::ofstream(root_ / "vm-agent.yaml", std::ios::binary) << "cmp_api_url: https://edited\n";
  // Both a new URL and a new token are given, yet only the token may change, since the
  // configuration file already exists.
  ASSERT_FALSE(ApplySetup({"https://other", "", "t2"}, Root(), platform::RealFileSystem()));
  EXPECT_EQ(Read("vm-agent.yaml"), "cmp_api_url: https://edited\n");
  EXPECT_EQ(Read("token"), "t2");
  // No token given: the one there stays.
  ASSERT_FALSE(ApplySetup({}, Root(), platform::RealFileSystem()));
  EXPECT_EQ(Read("token"), "t2");
  std::vector<std::string> names;
  // The whole directory is listed, so a leftover temporary file of any name would fail the test.
  // Sorting is needed because directory iteration has no fixed order.
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"token", "vm-agent.yaml"}));
}

// The URL is at fault but the token is fine; as all values are checked before the first file is
// created, the token must not be written either.
TEST_F(ApplySetupTest, BadValuesWriteNothing) {
  base::Error err = ApplySetup({"ftp://x", "", "secret"}, Root(), platform::RealFileSystem());
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(ApplySetupTest, AMissingRootIsAnError) {
  base::Error err =
      ApplySetup({"", "", "t"}, (root_ / "missing").string(), platform::RealFileSystem());
  EXPECT_TRUE(err);
  // The failure comes from a file operation, not from the check, and its message must not quote
  // the token.
  EXPECT_EQ(err.Message().find("\"t\""), std::string::npos);
}

}  // namespace
}  // namespace zelqora::installer
