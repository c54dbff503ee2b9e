#include "cmd/zelqora-agent/agent_commands.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/agent_test_util.h"
#include "base/log.h"
#include "collector/list.h"

namespace zelqora::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordingExit : public ProcessExit {
 public:
  void Exit(int status) override { statuses.push_back(status); }
  std::vector<int> statuses;
};

class UpdateConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("collect_interval: 60s\n");
    config::Config running = *config::Load(path_.string(), collector::Switches());
    agent_ = agent::New(running, agent::NewRegistry(),
                        std::make_shared<agent::testing::FakeTransport>());
    commands_.Attach(*agent_);
  }
  void TearDown() override { fs::remove(path_); }
  void Write(const std::string& text) { std::ofstream(path_) << text; }

  const fs::path path_ = fs::temp_directory_path() / ("zcmd-" + std::to_string(getpid()) + ".yaml");
  std::shared_ptr<agent::Agent> agent_;
  RecordingExit exit_;
  AgentCommands commands_{path_.string(), exit_};
};

// The identity comes from the registration state, not the file: an unchanged file needs no
// restart.
TEST_F(UpdateConfigTest, UnchangedFileResetsTheIntervalAndNeedsNoRestart) {
  agent_->SetInterval(20s);  // a SET_INTERVAL earlier
  base::log::Capture cap;
  commands_.UpdateConfig();
  EXPECT_EQ(agent_->ConfigSnapshot().collect_interval, 60s);  // back to the file's value
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("agent: UPDATE_CONFIG received — reloading"));
  EXPECT_TRUE(lines[1].ends_with("agent: collection interval changed to 1m0s"));
  EXPECT_TRUE(
      lines[2].ends_with("agent: runtime config applied (collect_interval, logging.level)"));
}

TEST_F(UpdateConfigTest, RestartOnlySettingsAreReportedInOrderAndNotApplied) {
  base::log::Capture cap;
  Write("collect_interval: 2s\npush_interval: 10s\nwal: {max_size_mb: 5}\n");
  commands_.UpdateConfig();
  EXPECT_TRUE(cap.Contains("agent: config fields require restart: [wal push_interval]"));
  EXPECT_EQ(agent_->ConfigSnapshot().collect_interval, 5s);  // raised to the agent's floor
  EXPECT_EQ(agent_->ConfigSnapshot().wal.max_size_mb, 100);
  EXPECT_EQ(agent_->ConfigSnapshot().push_interval, 60s);
}

TEST_F(UpdateConfigTest, MissingOrBrokenFileChangesNothing) {
  for (bool remove : {true, false}) {
    base::log::Capture cap;
    agent_->SetInterval(20s);
    if (remove) {
      fs::remove(path_);
    } else {
      Write("collect_interval: 30\n");
    }
    commands_.UpdateConfig();
    EXPECT_EQ(cap.Count("agent: config reload failed: config: "), 1);
    EXPECT_FALSE(cap.Contains("runtime config applied"));
    EXPECT_EQ(agent_->ConfigSnapshot().collect_interval, 20s);
  }
}

TEST(AgentCommands, FlushIsLoggedAndRestartEndsWithStatusZero) {
  base::log::Capture cap;
  RecordingExit exit;
  AgentCommands commands("/nonexistent/config.yaml", exit);
  auto a = agent::New(config::Defaults(), agent::NewRegistry(),
                      std::make_shared<agent::testing::FakeTransport>());
  commands.Attach(*a);
  commands.Flush();  // before the loop runs: logged, then dropped without a trace
  EXPECT_EQ(cap.Count("agent: FLUSH command received"), 1);
  EXPECT_EQ(cap.Lines().size(), 1u);
  commands.Restart();
  EXPECT_EQ(exit.statuses, (std::vector<int>{0}));
}

// Runs FLUSH as an unprivileged user with room for one task at most, where no thread starts;
// exits 0 when the agent survives it.
void FlushWithoutThreads() {
  auto a = agent::New(config::Defaults(), agent::NewRegistry(),
                      std::make_shared<agent::testing::FakeTransport>());
  AgentCommands commands("/nonexistent/config.yaml");
  commands.Attach(*a);
  const rlimit one{1, 1};
  if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &one) != 0) _exit(3);
  commands.Flush();
  _exit(0);
}

// FLUSH runs on the stream's listener: a machine that cannot start one more thread must
// not end the agent there. Asking for the flush never waits, so no thread is needed.
TEST(AgentCommandsDeathTest, FlushNeedsNoThreadOfItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take the right to start threads away";
  EXPECT_EXIT(FlushWithoutThreads(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelqora::cmd
