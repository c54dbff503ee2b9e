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

TEST(EncodeProxy, RoundTripsCheckedValuesAndRefusesAnythingElse) {
  const ProxyValues v{"http://a:1", "", "localhost,.corp"};
  auto back = DecodeProxy(EncodeProxy(v));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->https_proxy, v.https_proxy);
  EXPECT_EQ(back->http_proxy, v.http_proxy);
  EXPECT_EQ(back->no_proxy, v.no_proxy);
  for (std::string bad : {"", "http://a:1\n", "a\nb\nc\nd", "https://a\n\n"}) {
    EXPECT_FALSE(DecodeProxy(bad).ok()) << bad;
  }
  EXPECT_TRUE(DecodeProxy("\n\n").ok());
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
