/*
 * Runs the callbacks behind the collector's commands against a real agent, with a fake transport
 * and, for reloads, a real YAML file in the temp folder. Results are read from two places: the
 * agent's configuration snapshot and the captured log, whose exact wording and order are part of
 * what is checked. The later tests cover an interval that arrives before the callbacks are
 * installed, and a flush in a process that may start no thread.
 */
#include "cmd/zelqora-agent/commands.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/agent_test_util.h"
#include "base/log.h"
#include "collector/list.h"
#include "transport/transport_test_util.h"

namespace zelqora::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UpdateConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("zcmd-" + std::to_string(getpid()) + ".yaml");
    Write("collect_interval: 60s\n");
    config::Config running = *config::Load(path_.string(), collector::Switches());
    // The file written above has no agent_id, so reloading it unchanged still differs from the
    // running configuration in identity. Tests that expect no identity report write this same id
    // into their file.
    running.agent_id = "agent-from-state";  // the identity overlay of start-up
    agent_ = agent::New(running, agent::NewRegistry(),
                        std::make_shared<agent::testing::FakeTransport>());
    callback_ = UpdateConfigCallback(path_.string(), agent_,
                                     [this](base::Duration d) { client_interval_ = d; });
  }
  void TearDown() override { fs::remove(path_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // callback reads it; earlier content is replaced.
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  fs::path path_;
  std::shared_ptr<agent::Agent> agent_;
  std::function<void()> callback_;
  // Stays at zero until the callback passes an interval on, which lets a test prove that the
  // client was never told.
  base::Duration client_interval_{0};
};

TEST_F(UpdateConfigTest, UnchangedFileStillResetsIntervalAndReportsIdentity) {
  agent_->SetInterval(20s);  // a SET_INTERVAL earlier
  // Capturing starts after SetInterval, so nothing that call logs can disturb the exact count of
  // four lines.
  base::log::Capture cap;
  callback_();
  EXPECT_EQ(agent_->ConfigSnapshot().collect_interval, 60s);  // back to the file's value
  EXPECT_EQ(client_interval_, 60s);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("agent: UPDATE_CONFIG received — reloading"));
  EXPECT_TRUE(lines[1].ends_with("agent: collection interval changed to 1m0s"));
  EXPECT_TRUE(lines[2].ends_with("agent: config fields require restart: [identity]"));
  EXPECT_TRUE(
      lines[3].ends_with("agent: runtime config applied (collect_interval, logging.level)"));
}

TEST_F(UpdateConfigTest, ShortIntervalIsRaisedForAgentAndClient) {
  base::log::Capture cap;
  // Repeating the running id keeps identity out of the report. The 2s is raised to 5s, and the
  // client must get the raised value too, not the one in the file.
  Write("collect_interval: 2s\nagent_id: agent-from-state\n");
  callback_();
  EXPECT_EQ(agent_->ConfigSnapshot().collect_interval, 5s);
  EXPECT_EQ(client_interval_, 5s);
  EXPECT_FALSE(cap.Contains("require restart"));
  EXPECT_TRUE(cap.Contains("agent: runtime config applied (collect_interval, logging.level)"));
}

TEST_F(UpdateConfigTest, RestartOnlySettingsAreReportedInOrderAndNotApplied) {
  base::log::Capture cap;
  // The file names push_interval before wal, yet the report lists wal first: its order does not
  // follow the file.
  Write("agent_id: agent-from-state\npush_interval: 10s\nwal: {max_size_mb: 5}\n");
  callback_();
  EXPECT_TRUE(cap.Contains("agent: config fields require restart: [wal push_interval]"));
  EXPECT_EQ(agent_->ConfigSnapshot().wal.max_size_mb, 100);
  EXPECT_EQ(agent_->ConfigSnapshot().push_interval, 60s);
}

TEST_F(UpdateConfigTest, MissingOrBrokenFileChangesNothing) {
  for (bool remove : {true, false}) {
    base::log::Capture cap;
    // 20s differs from the 60s the agent started with, so a failed reload that reset the interval
    // would show.
    agent_->SetInterval(20s);
    if (remove) {
      fs::remove(path_);
    } else {
      // The number has no unit, unlike the 60s that loads in SetUp; this write also recreates the
      // file the first pass removed.
      Write("collect_interval: 30\n");
    }
    callback_();
    EXPECT_EQ(cap.Count("agent: config reload failed: config: "), 1);
    EXPECT_FALSE(cap.Contains("runtime config applied"));
    EXPECT_EQ(agent_->ConfigSnapshot().collect_interval, 20s);
    EXPECT_EQ(client_interval_, 0s);
  }
}

TEST(FlushCallback, LogsAndAsksTheAgent) {
  base::log::Capture cap;
  auto a = agent::New(config::Defaults(), agent::NewRegistry(),
                      std::make_shared<agent::testing::FakeTransport>());
  FlushCallback(a)();  // before the loop runs: logged, then dropped without a trace
  EXPECT_EQ(cap.Count("agent: FLUSH command received"), 1);
  EXPECT_EQ(cap.Lines().size(), 1u);
}

// The stream may run, and take commands, before start-up has installed the callbacks.
TEST(InstallCommandCallbacks, IntervalSetBeforeReachesTheAgent) {
  base::log::Capture cap;
  transport::testing::Harness h;
  config::Config cfg = transport::testing::TestConfig();
  cfg.collect_interval = 60s;
  auto client = transport::NewGRPCClient(cfg, nullptr, "tok", "", "", h.Options());
  ASSERT_TRUE(client.ok());
  auto st = h.WaitStream(0);
  ASSERT_TRUE(st);
  auto set_interval = [&](const char* ms) {
    transport::pb::AgentCommand c;
    c.set_type(transport::pb::COMMAND_TYPE_SET_INTERVAL);
    (*c.mutable_params())["interval_ms"] = ms;
    st->Push(c);
  };
  set_interval("7000");
  // Waiting here makes sure the client has taken the command while no callback exists; otherwise
  // it could arrive after the installation and the hand-over would go untested.
  ASSERT_TRUE(base::Eventually([&] { return (*client)->ConfigSnapshot().collect_interval == 7s; }));

  auto a = agent::New(cfg, agent::NewRegistry(), std::make_shared<agent::testing::FakeTransport>());
  InstallCommandCallbacks(*client, a, "/nonexistent/config.yaml", cfg.collect_interval);
  // The agent was built from cfg with 60s, so 7s can only come from the client. There is no
  // waiting: the hand-over must be complete when InstallCommandCallbacks returns.
  EXPECT_EQ(a->ConfigSnapshot().collect_interval, 7s);
  // Later commands arrive through the callbacks.
  set_interval("9000");
  EXPECT_TRUE(base::Eventually([&] { return a->ConfigSnapshot().collect_interval == 9s; }));
}

// Runs FLUSH as an unprivileged user with room for one task at most, where no thread starts;
// exits 0 when the agent survives it.
void FlushWithoutThreads() {
  auto a = agent::New(config::Defaults(), agent::NewRegistry(),
                      std::make_shared<agent::testing::FakeTransport>());
  auto flush = FlushCallback(a);
  const rlimit one{1, 1};
  // The group goes first because setuid gives up the right to change it. The limit is set for the
  // unprivileged user, since root is not held to it. Status 3 tells a failed set-up from a
  // surviving agent.
  if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) _exit(3);
  flush();
  _exit(0);
}

// The callback runs on the stream's listener: a machine that cannot start one more thread must
// not end the agent there. Asking for the flush never waits, so no thread is needed.
TEST(FlushCallbackDeathTest, NeedsNoThreadOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take the right to start threads away";
  // The function runs in a child process, so the lost privileges and the limit do not reach the
  // other tests.
  EXPECT_EXIT(FlushWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelqora::cmd
