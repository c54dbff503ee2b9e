// The bootstrap with its real dependencies (state file, control-plane client, token file)
// against a control plane on 127.0.0.1; only the waits are skipped.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/log.h"
#include "base/mutex.h"
#include "bootstrap/bootstrap.h"

namespace zelqora::bootstrap {
namespace {

namespace fs = std::filesystem;

// One scripted answer: the HTTP status and the body, sent as it stands even when it is broken
// JSON.
struct Reply {
  int status;
  std::string body;
};

// Plays back one scripted reply per request for each of the two endpoints (the last repeats).
class ScriptedAPI {
 public:
  ScriptedAPI(std::vector<Reply> reg, std::vector<Reply> refresh)
      : reg_(std::move(reg)), refresh_(std::move(refresh)) {
    // One request per connection, so that no connection stays open between the calls of a test.
    svr_.set_keep_alive_max_count(1);
    svr_.Post("/api/v1/agent/register",
              [this](const auto& req, auto& res) { Serve(/*registration=*/true, req, res); });
    svr_.Post("/api/v1/agent/token/refresh",
              [this](const auto& req, auto& res) { Serve(/*registration=*/false, req, res); });
    // Binding happens before the thread starts, so the port is known once the constructor returns
    // and URL() can be used at once. The system picks a free port, which keeps tests run in
    // parallel apart.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~ScriptedAPI() {
    // stop() makes listen_after_bind return; join() must follow it, because destroying a thread
    // that is still joinable terminates the process.
    svr_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Bodies() {
    // Returns a copy made under the lock, since the server's threads append to bodies_.
    base::MutexLock lock(mu_);
    return bodies_;
  }

 private:
  void Serve(bool registration, const httplib::Request& req, httplib::Response& res) {
    base::MutexLock lock(mu_);
    const std::vector<Reply>& script = registration ? reg_ : refresh_;
    size_t& n = registration ? reg_n_ : refresh_n_;
    // With three replies, the fourth request has n = 3 and gets min(3, 2) = 2, the last one again.
    // A script needs at least one reply: for an empty one size() - 1 wraps around and index 0 is
    // out of range.
    const Reply& r = script[std::min(n++, script.size() - 1)];
    res.status = r.status;
    res.set_content(r.body, "application/json");
    bodies_.push_back(req.body);
  }

  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  base::Mutex mu_;
  const std::vector<Reply> reg_, refresh_;
  size_t reg_n_ ABSL_GUARDED_BY(mu_) = 0;
  size_t refresh_n_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> bodies_ ABSL_GUARDED_BY(mu_);
};

class BootstrapHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bootstrap-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a writable buffer; the path is
    // copied into dir_ before tmpl goes away.
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  Options options(const std::string& url) {
    Options o;
    o.state_path = dir_ + "/state.json";
    o.token_path = dir_ + "/token";
    o.api_url = url;
    o.agent_version = "0.6.1";
    return o;
  }
  Dependencies deps() {
    Dependencies d = DefaultDependencies();
    // Replaces the real wait, so retries follow each other at once. The first 20 waits succeed and
    // the 21st reports cancellation, which ends a Run that would otherwise retry forever. The
    // count covers all runs within one test.
    d.sleep = [this](const base::Context&, std::chrono::nanoseconds) {
      ++sleeps_;
      return sleeps_ > 20 ? base::ErrCanceled() : base::Error();
    };
    return d;
  }

  std::string dir_;
  int sleeps_ = 0;
};

TEST_F(BootstrapHTTPTest, RegistersStoresStateAndRemovesToken) {
  ScriptedAPI api({{200, R"({"agent_id":"a-1","refresh_token":"rt-1","vm_id":"vm",)"
                         R"("org_id":"o","region":"r","collector_endpoint":"c:443"})"}},
                  {{200, R"({"access_token":"at-1","expires_in_seconds":900})"}});
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // Run reads it. The line feed checks the trimming: the request body expected below has "reg-1"
  // without it.
  std::ofstream(dir_ + "/token") << "reg-1\n";
  auto res = bootstrap::Run(base::Context::Background(), options(api.URL()), deps());
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->access_token, "at-1");
  EXPECT_EQ(res->state->agent_id, "a-1");
  EXPECT_FALSE(fs::exists(dir_ + "/token"));
  auto stored = registration::LoadState(dir_ + "/state.json");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, *res->state);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/state.json").c_str(), &st), 0);
  // The file holds the refresh token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sleeps_, 0);
  // The bodies are compared as exact text, so the order of the JSON keys, alphabetical here, is
  // part of what is tested.
  EXPECT_THAT(api.Bodies(),
              ::testing::ElementsAre(
                  R"({"agent_version":"0.6.1","arch":")" + std::string(HostArch()) +
                      R"(","hostname":")" + DefaultDependencies().hostname().value() +
                      R"(","os":")" + std::string(HostOS()) + R"(","registration_token":"reg-1"})",
                  R"({"refresh_token":"rt-1"})"));

  // The next start uses the stored state and only refreshes.
  auto again = bootstrap::Run(base::Context::Background(), options(api.URL()), deps());
  ASSERT_TRUE(again.ok());
  // Two requests from the first run plus one refresh; a second registration would make it four.
  EXPECT_EQ(api.Bodies().size(), 3u);
}

// A run that fails in every way the control plane can make it fail, with servers that echo the
// secrets back: the log must not contain any of them.
TEST_F(BootstrapHTTPTest, FailingRunsNeverLogSecrets) {
  // Registration fails on the 500 and on the cut-off JSON, then succeeds. The refresh fails on
  // cut-off JSON and on the 403, and the 401 ends the run as revoked.
  ScriptedAPI api({{500, "no such token reg-supersecret-A"},
                   {200, R"({"agent_id":"a","refresh_token":"rt-supersecret-B)"},  // cut off
                   {200, R"({"agent_id":"a","refresh_token":"rt-supersecret-B"})"}},
                  {{200, R"({"access_token":"at-supersecret-C)"},
                   {403, "refresh token rt-supersecret-B is not allowed"},
                   {401, "refresh token rt-supersecret-B revoked"}});
  std::ofstream(dir_ + "/token") << "reg-supersecret-A";
  base::log::Capture log;
  auto res = bootstrap::Run(base::Context::Background(), options(api.URL()), deps());
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrCredentialsRevoked()));
  EXPECT_FALSE(fs::exists(dir_ + "/state.json"));
  EXPECT_FALSE(fs::exists(dir_ + "/token"));
  // Two failed registrations and two failed refreshes log the word; the 401 leaves the loop
  // without it.
  EXPECT_GE(log.Count("retrying"), 4);
  EXPECT_FALSE(log.Contains("supersecret")) << log.Text();
  EXPECT_THAT(res.error().Message(), ::testing::Not(::testing::HasSubstr("supersecret")));

  // A state file cut off inside the refresh token: the start fails without quoting it.
  std::ofstream(dir_ + "/state.json") << R"({"agent_id":"a","refresh_token":"rt-supersecret-D)";
  auto broken = bootstrap::Run(base::Context::Background(), options(api.URL()), deps());
  ASSERT_FALSE(broken.ok());
  // Only the start is matched, as the rest is the parser's own wording. The check after it makes
  // sure that this wording does not quote the input.
  EXPECT_THAT(broken.error().Message(),
              ::testing::StartsWith("bootstrap: load state: state: parse JSON: "));
  EXPECT_THAT(broken.error().Message(), ::testing::Not(::testing::HasSubstr("supersecret")));
}

}  // namespace
}  // namespace zelqora::bootstrap
