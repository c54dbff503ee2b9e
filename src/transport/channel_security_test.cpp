/*
 * Checks the choice between plaintext and TLS, and the host:port parsing beneath it, without real
 * name lookups. The fixture's tests pass a table-driven resolver into the code under test: its
 * answers decide the outcome for host names, and its counter shows whether it was asked at all.
 * The parsing test needs no resolver.
 */
#include "transport/channel_security.h"

#include <gtest/gtest.h>

#include <map>

namespace zelqora::transport {
namespace {

// A resolver with a fixed table; counts the lookups.
class FakeResolver : public HostResolver {
 public:
  base::Result<std::vector<std::string>> Lookup(const std::string& host) override {
    ++lookups;
    auto it = hosts.find(host);
    // A name outside the table is a failed lookup, while empty.test is a successful one with no
    // addresses; ResolvedLoopbackHost must return false for both.
    if (it == hosts.end()) return base::Error::New("lookup " + host + ": no such host");
    return it->second;
  }
  std::map<std::string, std::vector<std::string>> hosts = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"mixed.test", {"127.0.0.1", "10.0.0.5"}},
      {"remote.test", {"10.0.0.5"}},
      {"empty.test", {}},
  };
  int lookups = 0;
};

class Credentials : public ::testing::Test {
 protected:
  // Built anew for each test, so the lookup count starts at zero.
  FakeResolver resolver_;
};

TEST_F(Credentials, SecurityChoice) {
  struct Case {
    const char* endpoint;
    bool insecure_dev;
    Security want;
  };
  const Case cases[] = {
      {"127.0.0.1:4317", true, Security::kPlaintext},
      {"[::1]:4317", true, Security::kPlaintext},
      {"127.8.9.10:4317", true, Security::kPlaintext},
      {"[::ffff:127.0.0.1]:4317", true, Security::kPlaintext},
      {"localhost:4317", true, Security::kPlaintext},
      {"10.0.0.5:4317", true, Security::kTLS},
      {"mixed.test:4317", true, Security::kTLS},
      {"remote.test:4317", true, Security::kTLS},
      {"empty.test:4317", true, Security::kTLS},
      {"unknown.test:4317", true, Security::kTLS},
      {"127.0.0.1", true, Security::kTLS},  // no port
      {":4317", true, Security::kTLS},      // no host
      {"::1:4317", true, Security::kTLS},   // unbracketed IPv6
      {"[::ffff:10.0.0.1]:4317", true, Security::kTLS},
      {"127.0.0.1:4317", false, Security::kTLS},
      {"localhost:4317", false, Security::kTLS},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.collector_endpoint = c.endpoint;
    cfg.insecure_dev = c.insecure_dev;
    EXPECT_EQ(ChooseSecurity(cfg, resolver_), c.want)
        << c.endpoint << " insecure_dev=" << c.insecure_dev;
  }
}

TEST_F(Credentials, IPLiteralsAreNotResolved) {
  EXPECT_TRUE(ResolvedLoopbackHost("127.0.0.1:1", resolver_));
  EXPECT_FALSE(ResolvedLoopbackHost("10.1.1.1:1", resolver_));
  // Both hosts parse as IP addresses, so the result is returned before the resolver is reached,
  // for the non-loopback one too.
  EXPECT_EQ(resolver_.lookups, 0);
}

TEST(SplitHostPort, Forms) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // An empty host or port is accepted here; ResolvedLoopbackHost turns the empty host away itself.
  // In "[::1]:80:90" the last colon is at index 8 but the bracket closes at 4, so the colon at 5
  // makes it an error.
  const Case cases[] = {
      {"127.0.0.1:4317", true, "127.0.0.1", "4317"},
      {"[::1]:4317", true, "::1", "4317"},
      {"host:", true, "host", ""},
      {":80", true, "", "80"},
      {"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
      {"host", false, "", ""},
      {"::1:4317", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]x:80", false, "", ""},
      {"[::1]:80:90", false, "", ""},
      {"[::1:80", false, "", ""},
      {"a]b:80", false, "", ""},
      {"a[b:80", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port;
    base::Error err = SplitHostPort(c.in, &host, &port);
    EXPECT_EQ(!err, c.ok) << c.in << ": " << err.Message();
    // SplitHostPort writes host and port only on success, so there is nothing to compare after an
    // error.
    if (c.ok && !err) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

}  // namespace
}  // namespace zelqora::transport
