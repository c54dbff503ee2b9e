/*
 * Drives the registration client over loopback sockets and checks both the requests it sends and
 * what it makes of the answers. The control plane is played by in-process servers: one gives whole
 * answers set by the test, one writes raw bytes or stays silent, and one streams a body of chosen
 * length. Each runs on its own thread, started in the constructor and joined in the destructor, so
 * whatever a test shares with it is locked or atomic. The client's time limit is shared by the
 * whole process, and the fixture restores it after each test.
 */
#include "registration/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "platform/posix/unique_fd.h"

namespace zelqora::registration {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Both tokens contain "supersecret", so one substring check on an error message finds a leak of
// either.
constexpr char kRegToken[] = "reg-tok-supersecret";
constexpr char kRefreshToken[] = "rt-supersecret";

// A control plane on 127.0.0.1 that answers every POST with what the test sets and records
// what it was sent.
class FakeAPI {
 public:
  FakeAPI() {
    svr_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      base::MutexLock lock(mu_);
      requests_.push_back(req);
      // A POST that follows a redirect is already recorded here and gets no second redirect, so it
      // cannot loop.
      if (req.path == "/elsewhere") return;
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
      res.set_content(body_, "application/json");
    });
    // One request per connection, so that stopping never waits out a kept-alive one.
    svr_.set_keep_alive_max_count(1);
    // Binding before the thread starts means the port is known, and URL() usable, once the
    // constructor returns.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~FakeAPI() {
    svr_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body, std::string location = "") {
    base::MutexLock lock(mu_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, because the server may append while the caller reads.
  std::vector<httplib::Request> Requests() {
    base::MutexLock lock(mu_);
    return requests_;
  }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  int status_ ABSL_GUARDED_BY(mu_) = 200;
  std::string body_ ABSL_GUARDED_BY(mu_) = "{}";
  std::string location_ ABSL_GUARDED_BY(mu_);
  std::vector<httplib::Request> requests_ ABSL_GUARDED_BY(mu_);
};

// A TCP listener on 127.0.0.1 for misbehaviour httplib will not produce: it reads the request,
// then writes `reply` (possibly a cut-off answer) and closes, or with an empty reply says
// nothing until it is destroyed.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    // The zeroed port asks the kernel for any free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    // The flag is set before the shutdown, which wakes a blocked accept on Linux, so Serve leaves
    // its loop and the join can return. The descriptor is closed only afterwards, with the
    // members, so the thread never uses a closed one.
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first bytes of every request received so far.
  std::vector<std::string> Received() {
    base::MutexLock lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    // Connections kept here close when Serve returns, so a silent server stays silent until its
    // destructor runs.
    std::vector<platform::UniqueFd> open;
    while (!stop_) {
      // Closed at the end of each round unless moved into `open`; that close is what cuts a short
      // reply off.
      platform::UniqueFd c(::accept(fd_.get(), nullptr, nullptr));
      if (!c) break;
      char buf[4096];
      // A single read: a request longer than 4096 bytes, or one arriving in pieces, is recorded
      // only in part.
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      {
        // Recorded before the reply goes out, so a client that has its answer finds its request in
        // Received().
        base::MutexLock lock(mu_);
        if (n > 0) received_.emplace_back(buf, static_cast<size_t>(n));
      }
      if (reply_.empty()) {
        open.push_back(std::move(c));  // hold it and say nothing
        continue;
      }
      ::send(c.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
  }

  std::string reply_;
  platform::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  base::Mutex mu_;
  std::vector<std::string> received_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion ended the test early, so a shortened limit cannot reach later
  // tests.
  void TearDown() override { SetRequestTimeoutForTest(std::chrono::seconds(10)); }
};

TEST_F(ClientTest, RegisterSendsExactRequestAndBuildsState) {
  FakeAPI api;
  api.Answer(200, R"({"agent_id":"a1","refresh_token":"rt","collector_endpoint":"c:443",)"
                  R"("vm_id":"vm","org_id":"org","region":"eu","unknown":{"x":1}})");
  // Taken from the same whole-second clock as registered_at, so the bounds below need no slack.
  std::time_t before = std::time(nullptr);
  auto st = Register(api.URL(), kRegToken, "host-1", "windows", "amd64", "1.2.3");
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(st->agent_id, "a1");
  EXPECT_EQ(st->refresh_token, "rt");
  EXPECT_EQ(st->collector_endpoint, "c:443");
  EXPECT_EQ(st->vm_id, "vm");
  EXPECT_EQ(st->org_id, "org");
  EXPECT_EQ(st->region, "eu");
  EXPECT_THAT(st->registered_at,
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
  std::tm tm{};
  ASSERT_NE(strptime(st->registered_at.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  std::time_t at = timegm(&tm);
  EXPECT_GE(at, before);
  EXPECT_LE(at, std::time(nullptr));

  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/agent/register");
  EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_FALSE(reqs[0].has_header("Cookie"));
  // Compared as text, which also fixes the member order and the compact form.
  EXPECT_EQ(reqs[0].body,
            R"({"agent_version":"1.2.3","arch":"amd64","hostname":"host-1","os":"windows",)"
            R"("registration_token":"reg-tok-supersecret"})");
}

TEST_F(ClientTest, RefreshSendsOnlyTheTokenAndReadsAnswer) {
  FakeAPI api;
  struct Case {
    std::string body;
    std::string want_token;
    int64_t want_expires;
  };
  // Missing members are not errors and leave the defaults. The lifetime is passed on unjudged: -5
  // and the largest 64-bit value come back as sent.
  const Case cases[] = {
      {R"({"access_token":"at-1","expires_in_seconds":3600,"other":true})", "at-1", 3600},
      {R"({"expires_in_seconds":-5})", "", -5},
      {"{}", "", 0},
      {R"({"access_token":"x","expires_in_seconds":9223372036854775807})", "x",
       9223372036854775807LL},
  };
  for (const auto& c : cases) {
    api.Answer(200, c.body);
    auto got = RefreshAccessToken(api.URL(), kRefreshToken);
    ASSERT_TRUE(got.ok()) << c.body << ": " << got.error();
    EXPECT_EQ(got->access_token, c.want_token);
    EXPECT_EQ(got->expires_in_seconds, c.want_expires);
  }
  auto reqs = api.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/api/v1/agent/token/refresh");
  EXPECT_EQ(reqs[0].body, R"({"refresh_token":"rt-supersecret"})");
  EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/json");
}

TEST_F(ClientTest, URLIsPlainConcatenation) {
  FakeAPI api;
  struct Case {
    std::string suffix;
    std::string want_path;
  };
  // The API path is appended as it stands, so a base URL ending in a slash yields a double slash.
  const Case cases[] = {
      {"/", "//api/v1/agent/register"},
      {"/cmp", "/cmp/api/v1/agent/register"},
      {"/cmp/", "/cmp//api/v1/agent/register"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Register(api.URL() + c.suffix, kRegToken, "h", "o", "a", "v").ok());
    EXPECT_EQ(api.Requests().back().path, c.want_path);
  }
}

TEST_F(ClientTest, AnswersOtherThan200AreAPIErrors) {
  FakeAPI api;
  struct Case {
    int status;
    std::string body;
    std::string location;
  };
  // 201 and 204 are errors too, since only 200 counts as success. The redirects point back at this
  // server, where following one by POST would be recorded.
  const Case cases[] = {
      {201, R"({"agent_id":"a"})", ""},
      {204, "", ""},
      {401, "credentials revoked", ""},
      {403, "forbidden", ""},
      {500, "internal error\nwith lines", ""},
      {302, "", "/elsewhere"},
      {307, "moved", "/elsewhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api.Answer(c.status, c.body, c.location);
    for (bool refresh : {false, true}) {
      base::Error err = refresh ? RefreshAccessToken(api.URL(), kRefreshToken).error()
                                : Register(api.URL(), kRegToken, "h", "o", "a", "v").error();
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "CMP API error " + std::to_string(c.status));
      const APIError* api_err = err.As<APIError>();
      ASSERT_NE(api_err, nullptr);
      EXPECT_EQ(api_err->status_code, c.status);
      EXPECT_EQ(api_err->body, c.body);
    }
  }
  for (const auto& req : api.Requests()) {
    EXPECT_NE(req.path, "/elsewhere") << "a redirect was followed";
  }
}

TEST_F(ClientTest, BadBodiesWith200AreParseErrors) {
  FakeAPI api;
  struct Case {
    std::string body;
    std::string want_sub;
  };
  // The fourth body has a wrong type for a member of each call, so both fail on their own field.
  // The last two break off inside a token, where a parser message that quotes its input would
  // reveal it.
  const Case cases[] = {
      {"not json", "syntax error"},
      {"", "end of input"},
      {"[1,2]", "expected a JSON object, found array"},
      {R"({"agent_id":5,"access_token":5})", "expected string, found number"},
      {R"({"refresh_token":"rt-supersecret-new)", "missing closing quote"},
      {R"({"access_token":"at-supersecret)", "missing closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    api.Answer(200, c.body);
    auto reg = Register(api.URL(), kRegToken, "h", "o", "a", "v");
    ASSERT_FALSE(reg.ok());
    EXPECT_THAT(reg.error().Message(), StartsWith("register: parse response: "));
    EXPECT_THAT(reg.error().Message(), HasSubstr(c.want_sub));
    EXPECT_THAT(reg.error().Message(), Not(HasSubstr("supersecret")));
    auto ref = RefreshAccessToken(api.URL(), kRefreshToken);
    ASSERT_FALSE(ref.ok());
    EXPECT_THAT(ref.error().Message(), StartsWith("refresh: parse response: "));
    EXPECT_THAT(ref.error().Message(), Not(HasSubstr("supersecret")));
  }
  // A fraction is refused, not rounded.
  api.Answer(200, R"({"expires_in_seconds":1.5})");
  auto ref = RefreshAccessToken(api.URL(), kRefreshToken);
  ASSERT_FALSE(ref.ok());
  EXPECT_THAT(ref.error().Message(),
              HasSubstr("member \"expires_in_seconds\": expected a 64-bit whole number"));
}

TEST_F(ClientTest, EmptyObjectRegistersWithOnlyTheTime) {
  FakeAPI api;
  api.Answer(200, "{}");
  auto st = Register(api.URL(), kRegToken, "h", "o", "a", "v");
  ASSERT_TRUE(st.ok());
  State want;
  // Copying the one field that varies lets the comparison show that all others kept their
  // defaults.
  want.registered_at = st->registered_at;
  EXPECT_EQ(*st, want);
  EXPECT_FALSE(st->registered_at.empty());
}

TEST_F(ClientTest, CutOffBodyIsParsedAsFarAsItCame) {
  // The header promises 200 bytes, but only 46 follow before the connection closes. The status has
  // arrived by then, so PostJSON returns those 46 bytes, and the failure is a parse error instead
  // of a transport error.
  RawServer srv(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n"
      R"({"agent_id":"a","access_token":"at-supersecret)");
  auto reg = Register(srv.URL(), kRegToken, "h", "o", "a", "v");
  ASSERT_FALSE(reg.ok());
  EXPECT_THAT(reg.error().Message(), StartsWith("register: parse response: "));
  auto ref = RefreshAccessToken(srv.URL(), kRefreshToken);
  ASSERT_FALSE(ref.ok());
  EXPECT_THAT(ref.error().Message(), StartsWith("refresh: parse response: "));
  EXPECT_THAT(ref.error().Message(), Not(HasSubstr("supersecret")));
}

// A control plane on 127.0.0.1 whose every answer has `status` and a chunked body of `prefix`
// followed by `filler` bytes of spaces, or spaces without end when `filler` is negative.
class StreamingAPI {
 public:
  StreamingAPI(int status, std::string prefix, int64_t filler) {
    svr_.Post(".*", [=, this](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      // One counter per request, so each call gets the full filler. It sits behind a pointer
      // because the provider's captures are const and the count must last between its calls.
      auto left = std::make_shared<int64_t>(filler);
      res.set_chunked_content_provider(
          "application/json", [this, prefix, left](size_t offset, httplib::DataSink& sink) {
            if (offset == 0 && !sink.write(prefix.data(), prefix.size())) return false;
            static const std::string kSpaces(64 * 1024, ' ');
            while (!stopping_) {
              // The closing brace comes on top of the filler, so the whole body is the prefix, the
              // filler and one byte.
              if (*left == 0) {
                sink.write("}", 1);
                sink.done();
                return true;
              }
              size_t n = kSpaces.size();
              if (*left > 0) {
                n = std::min<int64_t>(n, *left);
                *left -= static_cast<int64_t>(n);
              }
              // The write fails once the client has dropped the connection, which ends an endless
              // body.
              if (!sink.write(kSpaces.data(), n)) return false;
            }
            return false;
          });
    });
    svr_.set_keep_alive_max_count(1);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~StreamingAPI() {
    // Set first, because a handler still streaming must return before the server thread can
    // finish.
    stopping_ = true;
    svr_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ClientTest, EndlessBodyIsCutAtTheCap) {
  // PostJSON checks the size before any caller looks at the status, so an oversized 500 gives the
  // same message and no APIError.
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    StreamingAPI api(status, R"({"access_token":"at","expires_in_seconds":60)", -1);
    auto ref = RefreshAccessToken(api.URL(), kRefreshToken);
    ASSERT_FALSE(ref.ok());
    EXPECT_EQ(ref.error().Message(), "refresh: response body exceeds 1048576 bytes");
    EXPECT_EQ(ref.error().As<APIError>(), nullptr);
    auto reg = Register(api.URL(), kRegToken, "h", "o", "a", "v");
    ASSERT_FALSE(reg.ok());
    EXPECT_EQ(reg.error().Message(), "register: response body exceeds 1048576 bytes");
  }
}

TEST_F(ClientTest, BodyUpToTheCapIsRead) {
  // Left open after the number: JSON allows spaces there, so the padded body still parses once the
  // brace arrives.
  const std::string prefix = R"({"access_token":"at","expires_in_seconds":60)";
  struct Case {
    int64_t size;  // of the whole body
    bool ok;
  };
  for (const Case& c : {Case{1 << 20, true}, Case{(1 << 20) + 1, false}}) {
    SCOPED_TRACE(c.size);
    // The prefix has 44 bytes, so a body of 1048576 needs 1048531 spaces: 15 full blocks of 65536
    // and one of 65491. One space more and the final brace goes past the cap.
    StreamingAPI api(200, prefix, c.size - static_cast<int64_t>(prefix.size()) - 1);
    auto ref = RefreshAccessToken(api.URL(), kRefreshToken);
    EXPECT_EQ(ref.ok(), c.ok) << (ref.ok() ? "" : ref.error().Message());
    if (ref.ok()) {
      EXPECT_EQ(ref->access_token, "at");
    }
  }
}

TEST_F(ClientTest, SilentServerHitsTheTimeLimit) {
  RawServer srv("");
  // Two calls at 200 ms take about 0.4 s; the 3 s bound below allows for a slow machine yet stays
  // under the default 10 s limit.
  SetRequestTimeoutForTest(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  auto reg = Register(srv.URL(), kRegToken, "h", "o", "a", "v");
  auto ref = RefreshAccessToken(srv.URL(), kRefreshToken);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reg.ok());
  ASSERT_FALSE(ref.ok());
  EXPECT_THAT(reg.error().Message(), StartsWith("register: "));
  EXPECT_THAT(reg.error().Message(), HasSubstr("timed out"));
  EXPECT_THAT(ref.error().Message(), StartsWith("refresh: "));
  EXPECT_EQ(ref.error().As<APIError>(), nullptr);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(ClientTest, NoServerIsATransportError) {
  int port;
  {
    // Destroying this server at the end of the block frees its port, leaving an address where
    // nothing listens.
    RawServer gone("x");
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto reg = Register(url, kRegToken, "h", "o", "a", "v");
  ASSERT_FALSE(reg.ok());
  EXPECT_THAT(reg.error().Message(), StartsWith("register: "));
  EXPECT_THAT(reg.error().Message(), Not(HasSubstr("supersecret")));
  auto ref = RefreshAccessToken(url, kRefreshToken);
  ASSERT_FALSE(ref.ok());
  EXPECT_THAT(ref.error().Message(), StartsWith("refresh: "));
}

// Any answer means a server is there, whatever its status, and a redirect is not followed.
TEST_F(ClientTest, ProbeCountsAnyAnswerAndNamesWhatWentWrong) {
  RawServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  // The target lies in a range reserved for documentation, so following the redirect would fail,
  // not find another server.
  RawServer moved("HTTP/1.1 301 Moved\r\nLocation: http://192.0.2.1/\r\nContent-Length: 0\r\n\r\n");
  RawServer silent("");
  int gone_port;
  {
    RawServer gone("x");
    gone_port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  // An empty error converts to false, so this expects success despite the 404.
  EXPECT_FALSE(Probe(missing.URL() + "/", std::chrono::seconds(5)));
  ASSERT_EQ(missing.Received().size(), 1u);
  EXPECT_THAT(missing.Received()[0], StartsWith("HEAD / HTTP/1.1\r\n"));
  EXPECT_FALSE(Probe(moved.URL() + "/", std::chrono::seconds(5)));
  EXPECT_EQ(moved.Received().size(), 1u);

  auto start = std::chrono::steady_clock::now();
  base::Error slow = Probe(silent.URL() + "/", std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THAT(slow.Message(), HasSubstr("timed out"));
  base::Error refused = Probe("http://127.0.0.1:" + std::to_string(gone_port) + "/",
                              std::chrono::seconds(5));
  EXPECT_THAT(refused.Message(), HasSubstr("connect"));
}

TEST_F(ClientTest, ProxyComesFromTheEnvironment) {
  // For an https URL the client first asks the proxy for a tunnel, which this one refuses.
  RawServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  ::setenv("https_proxy", proxy.URL().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The result is only checked after the variable is removed, so a fatal assertion cannot leave
  // the proxy set for later tests.
  auto ref = RefreshAccessToken("https://cmp.example.test", kRefreshToken);
  ::unsetenv("https_proxy");
  ASSERT_FALSE(ref.ok());
  ASSERT_EQ(proxy.Received().size(), 1u);
  EXPECT_THAT(proxy.Received()[0], StartsWith("CONNECT cmp.example.test:443 HTTP/1.1\r\n"));
  // The tunnel was refused, so the token never left the process.
  EXPECT_THAT(proxy.Received()[0], Not(HasSubstr("supersecret")));
  // The proxy's 403 counts as a transport failure; as an API status it would have given an
  // APIError without this prefix.
  EXPECT_THAT(ref.error().Message(), StartsWith("refresh: "));
}

TEST_F(ClientTest, CheckAPIURL) {
  struct Case {
    std::string url;
    std::string want_error;  // empty: accepted
  };
  const Case cases[] = {
      {"https://cmp.example.com", ""},
      {"https://10.1.2.3:8443/prefix", ""},
      {"http://localhost:8080", ""},
      {"http://LocalHost", ""},
      {"http://127.0.0.1:9000/", ""},
      {"http://127.200.3.4", ""},
      {"http://[::1]:8080", ""},
      {"http://cmp.example.com",
       "cmp_api_url must use https for non-loopback host \"cmp.example.com\""},
      {"http://10.0.0.1:80", "cmp_api_url must use https for non-loopback host \"10.0.0.1\""},
      {"http://128.0.0.1", "cmp_api_url must use https for non-loopback host \"128.0.0.1\""},
      {"http://localhost.example.com",
       "cmp_api_url must use https for non-loopback host \"localhost.example.com\""},
      {"http://127.0.0.1.example.com",
       "cmp_api_url must use https for non-loopback host \"127.0.0.1.example.com\""},
      {"http://[::2]", "cmp_api_url must use https for non-loopback host \"[::2]\""},
      {"ftp://cmp.example.com", "cmp_api_url must be an http or https URL"},
      {"cmp.example.com", "cmp_api_url is not a valid URL"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckAPIURL(c.url);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << c.url << ": " << err;
    } else {
      // Only the start is compared, as libcurl's own wording follows for an invalid URL.
      EXPECT_THAT(err.Message(), StartsWith(c.want_error)) << c.url;
    }
  }
  // The client itself refuses to send a token in the clear across the network.
  auto reg = Register("http://cmp.example.com", kRegToken, "h", "o", "a", "v");
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().Message(),
            "register: cmp_api_url must use https for non-loopback host \"cmp.example.com\"");
}

TEST_F(ClientTest, ConcurrentCallsShareTheClient) {
  FakeAPI api;
  api.Answer(200, R"({"access_token":"at","expires_in_seconds":60})");
  // Successes are counted and checked once after the joins: 4 threads with 25 calls each make 100.
  // The calls overlap, so the share object's lock callbacks run from several threads.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto r = RefreshAccessToken(api.URL(), kRefreshToken);
        if (r.ok() && r->access_token == "at") ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 100);
}

}  // namespace
}  // namespace zelqora::registration
