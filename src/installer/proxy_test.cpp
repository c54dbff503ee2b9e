#include "installer/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelqora::installer {
namespace {

using ::testing::ElementsAre;

TEST(CheckProxy, AcceptsTheFormsBothClientsReadAndRefusesTheRest) {
  struct Case {
    ProxyValues v;
    std::string err;  // empty: accepted
  };
  const std::string long_host(kMaxProxyURLBytes, 'a');
  const Case cases[] = {
      {{"", "", ""}, ""},
      {{"http://proxy.corp:3128", "", ""}, ""},
      {{"HTTP://proxy.corp:3128/", "http://10.0.0.1:8080", ""}, ""},
      {{"http://proxy", "", ""}, ""},
      {{"http://[fd00::1]:3128", "", ""}, ""},
      {{"", "", "localhost,127.0.0.1,.corp.example,,[::1],10.0.0.0/8,host:443"}, ""},
      {{"", "", "*"}, ""},

      {{"https://proxy.corp:3128", "", ""},
       "HTTPS_PROXY \"https://proxy.corp:3128\" is not an http://host[:port] URL of at most 2048 "
       "bytes"},
      {{"proxy.corp:3128", "", ""}, "HTTPS_PROXY \"proxy.corp:3128\" is not an http://host[:port]"},
      {{"socks5://proxy:1080", "", ""}, "HTTPS_PROXY \"socks5://proxy:1080\" is not an"},
      {{"http://", "", ""}, "HTTPS_PROXY \"http://\" is not an"},
      {{"http://proxy:", "", ""}, "HTTPS_PROXY \"http://proxy:\" is not an"},
      {{"http://proxy:0", "", ""}, "HTTPS_PROXY \"http://proxy:0\" is not an"},
      {{"http://proxy:65536", "", ""}, "HTTPS_PROXY \"http://proxy:65536\" is not an"},
      {{"http://proxy:31x", "", ""}, "HTTPS_PROXY \"http://proxy:31x\" is not an"},
      {{"http://proxy/path", "", ""}, "HTTPS_PROXY \"http://proxy/path\" is not an"},
      {{"http://pro xy", "", ""}, "HTTPS_PROXY \"http://pro xy\" is not an"},
      {{"http://[fd00::1", "", ""}, "HTTPS_PROXY \"http://[fd00::1\" is not an"},
      {{"", "http://proxy\r\nX: y", ""}, "HTTP_PROXY \"http://proxy\\r\\nX: y\" is not an"},
      {{"", "http://proxy\n", ""}, "HTTP_PROXY \"http://proxy\\n\" is not an"},
      {{"http://" + long_host, "", ""}, "HTTPS_PROXY \"http://aaaa"},
      {{"http://user:secret@proxy:3128", "", ""},
       "HTTPS_PROXY \"http://user:secret@proxy:3128\" carries a user name or password, which would "
       "be readable by every local user; give the proxy without them"},
      {{"", "", "a b"},
       "NO_PROXY \"a b\" is not a comma-separated list of host names, domains or addresses, "
       "without blanks, of at most 4096 bytes"},
      {{"", "", "localhost, .corp"}, "NO_PROXY \"localhost, .corp\" is not a"},
      {{"", "", "*.corp"}, "NO_PROXY \"*.corp\" is not a"},
      {{"", "", "host;other"}, "NO_PROXY \"host;other\" is not a comma-separated list"},
      {{"", "", "host\nother"}, "NO_PROXY \"host\\nother\" is not a comma-separated list"},
      {{"", "", std::string(kMaxNoProxyBytes + 1, 'a')}, "NO_PROXY \"aaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v.https_proxy + "|" + c.v.http_proxy + "|" + c.v.no_proxy);
    base::Error err = CheckProxy(c.v);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), ::testing::StartsWith(c.err));
      EXPECT_LE(err.Message().size(), 400u);
    }
  }
}

TEST(EncodeEnvironment, EveryEntryComesBackAndAnythingElseIsRefused) {
  const EnvironmentData cases[] = {
      {},
      {{"http://a:1", "", "localhost,.corp"}, {}},
      // What an administrator sets by hand: any text but a NUL, a password and line ends too.
      {{"", "", ""}, {"HTTPS_PROXY=http://user:secret@p:1", "A=1:2\n3", "[x]=%y%", "NOEQUALS"}},
      {{"", "http://q:2", ""}, {std::string(kMaxEnvironmentTextBytes, 'e')}},
  };
  for (const auto& d : cases) {
    auto back = DecodeEnvironment(EncodeEnvironment(d));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->proxy.https_proxy, d.proxy.https_proxy);
    EXPECT_EQ(back->proxy.http_proxy, d.proxy.http_proxy);
    EXPECT_EQ(back->proxy.no_proxy, d.proxy.no_proxy);
    EXPECT_EQ(back->before, d.before);
  }
  const std::string many = [] {
    std::string out = "0:0:0:";
    for (size_t i = 0; i <= kMaxEnvironmentEntries; ++i) out += "1:a";
    return out;
  }();
  for (std::string bad :
       {std::string(""), std::string("0:0:"), std::string("0:0:0:0:"), std::string("0:0:0:2:a"),
        std::string("0:0:0:1:a:"), std::string("0:0:0:3:a\0b", 11), std::string("9:https://a0:0:"),
        std::string("0:0:8:host;bad"), many,
        "0:0:0:5:aaaaa" + std::string(kMaxEnvironmentDataBytes, ' ')}) {
    EXPECT_FALSE(DecodeEnvironment(bad).ok()) << bad.substr(0, 40);
  }
}

TEST(CheckEnvironmentEntries, OnlyWhatARegistryListHolds) {
  EXPECT_FALSE(CheckEnvironmentEntries({}));
  EXPECT_FALSE(CheckEnvironmentEntries({"A=1", std::string(kMaxEnvironmentTextBytes - 3, 'b')}));
  EXPECT_TRUE(CheckEnvironmentEntries({"A=1", ""}));
  EXPECT_TRUE(CheckEnvironmentEntries({std::string("A=\0", 3)}));
  EXPECT_TRUE(CheckEnvironmentEntries({"A=1", std::string(kMaxEnvironmentTextBytes - 2, 'b')}));
  EXPECT_TRUE(CheckEnvironmentEntries(std::vector<std::string>(kMaxEnvironmentEntries + 1, "a")));
}

TEST(MergeEnvironment, EntriesOfTheOldServiceComeBackUnlessTheNewOneNamesThem) {
  struct Case {
    std::vector<std::string> now, before, after;
  };
  const Case cases[] = {
      {{}, {}, {}},
      // An upgrade: the new service has no value; everything the old one had comes back.
      {{}, {"HTTPS_PROXY=http://p:1", "TZ=UTC"}, {"HTTPS_PROXY=http://p:1", "TZ=UTC"}},
      // A value the new service has already: its entries stay first and win, by name in any
      // letter case; the old entries it does not name follow.
      {{"tz=CET", "A=1"}, {"TZ=UTC", "B=2", "A"}, {"tz=CET", "A=1", "B=2"}},
      {{"A=1"}, {"A=1"}, {"A=1"}},
      {{"NOEQUALS"}, {"NOEQUALS", "NOEQUALS_X=1"}, {"NOEQUALS", "NOEQUALS_X=1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeEnvironment(c.now, c.before), c.after);
  }
  // With the proxies set after the merge, the given ones replace the old service's.
  EXPECT_EQ(WithProxy(MergeEnvironment({}, {"no_proxy=.old", "HTTPS_PROXY=http://old:1", "K=v"}),
                      {"http://new:1", "", ""}),
            (std::vector<std::string>{"no_proxy=.old", "HTTPS_PROXY=http://new:1", "K=v"}));
}

TEST(WithProxy, SetsTheGivenVariablesAndKeepsEverythingElse) {
  struct Case {
    std::vector<std::string> before;
    ProxyValues v;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"GRPC_VERBOSITY=DEBUG"}, {}, {"GRPC_VERBOSITY=DEBUG"}},
      {{}, {"http://p:1", "", ".corp"}, {"HTTPS_PROXY=http://p:1", "NO_PROXY=.corp"}},
      // Replaced where it stood, in whatever case it was written; duplicates dropped.
      {{"A=1", "https_proxy=http://old:1", "B=2", "HTTPS_PROXY=http://old:2"},
       {"http://new:1", "", ""},
       {"A=1", "HTTPS_PROXY=http://new:1", "B=2"}},
      // Not given: what an administrator set stays.
      {{"http_proxy=http://admin:8080", "no_proxy=.lan"},
       {"http://new:1", "", ""},
       {"http_proxy=http://admin:8080", "no_proxy=.lan", "HTTPS_PROXY=http://new:1"}},
      // A name that only starts like one, and an entry without "=", are other entries.
      {{"HTTPS_PROXY_X=1", "HTTPS_PROXY"},
       {"http://p:1", "http://q:2", ""},
       {"HTTPS_PROXY_X=1", "HTTPS_PROXY", "HTTPS_PROXY=http://p:1", "HTTP_PROXY=http://q:2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithProxy(c.before, c.v), c.after);
  }
}

}  // namespace
}  // namespace zelqora::installer
