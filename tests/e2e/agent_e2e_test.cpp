// The built agent as a process against the development server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <algorithm>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/proxy.h"
#include "transport/pb.h"

namespace zelqora::e2e {
namespace {

// The server accepts this token and the agent registers with it. Tests also search the agent's
// output for it, to show that it is not printed.
const char* kToken = "e2e-registration-token-7f3a";

// A registered agent streaming to a development server: the starting point of most tests.
class Connected : public ::testing::Test {
 protected:
  // The server comes first because the configuration is built from its addresses. No agent runs
  // yet, so a test can still change the token or the configuration before its first start.
  void SetUp() override {
    dir_ = TestDir();
    server_ = std::make_unique<DevServer>(dir_, kToken);
    home_ = std::make_unique<AgentHome>(dir_);
    home_->WriteConfig(AgentConfig(*server_));
    home_->WriteToken(kToken);
  }
  void TearDown() override {
    // A failed test keeps its directory, so the files of the run can be examined.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::unique_ptr<Process> StartStreaming(const std::string& name = "agent") {
    auto agent = home_->Start(name);
    // The count is relative because the server may still hold batches of an earlier run: with 7
    // stored, this waits for 9. EXPECT is used since ASSERT cannot return from a function that has
    // a return value.
    size_t before = server_->Batches().size();
    EXPECT_TRUE(Eventually([&] { return server_->Batches().size() >= before + 2; }))
        << agent->Output();
    return agent;
  }
  // The e2e:: prefix is needed: inside the class this member hides the namespace function of the
  // same name, and an unqualified call would not find it.
  static void ExpectQuietStop(Process& agent) { e2e::ExpectQuietStop(agent, 15s); }

  fs::path dir_;
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<AgentHome> home_;
};

TEST(Cli, VersionHelpAndBadCommandLine) {
  fs::path dir = TestDir();
  AgentHome home(dir);
  // --version wins over the service action beside it, and options are taken with one dash or two.
  auto v = home.Start("version", {"--version", "-service", "run"});
  ASSERT_EQ(v->Wait(10s), 0);
  EXPECT_EQ(v->Output(), "zelqora-agent version 0.6.1\n");
  EXPECT_FALSE(fs::exists(home.data() / "logs"));  // no log set-up on this road

  auto h = home.Start("help", {"-h"});
  EXPECT_EQ(h->Wait(10s), 0);
  EXPECT_NE(h->Output().find("path to config file"), std::string::npos);
  // A bad command line ends with status 2, apart from the status 1 of a failed start. The message
  // names the option with one dash although two were typed.
  auto bad = home.Start("bad", {"--no-such-option"});
  EXPECT_EQ(bad->Wait(10s), 2);
  EXPECT_NE(bad->Output().find("flag provided but not defined: -no-such-option"),
            std::string::npos);
  fs::remove_all(dir);
}

TEST(Startup, BadInputEndsWithStatusOneAndTheFatalLine) {
  fs::path dir = TestDir();
  AgentHome home(dir);
  // Each text is searched for as a part of the output, so wording after it is left open. The cases
  // fail at different stages: an interval of 30 without a unit is a parse error, while 5s parses
  // and the run gets as far as the missing cmp_api_url.
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"collect_interval: 30\n",
       "zelqora-agent failed: config: parse YAML \"" + home.config().string() + "\": "},
      {"cmp_api_url: [unclosed\n", "zelqora-agent failed: config: parse YAML"},
      {"collect_interval: 5s\n", "zelqora-agent failed: bootstrap: cmp_api_url is required"},
      {"cmp_api_url: http://cmp.example.com\n",
       "zelqora-agent failed: bootstrap: cmp_api_url must use https"},
  };
  int i = 0;
  for (const auto& c : cases) {
    home.WriteConfig(c.yaml);
    auto agent = home.Start("bad-" + std::to_string(i++));
    ASSERT_EQ(agent->Wait(15s), 1) << agent->Output();
    EXPECT_NE(agent->Output().find(c.want), std::string::npos) << agent->Output();
  }
  fs::remove_all(dir);
}

TEST_F(Connected, InterruptWhileWaitingForTheTokenIsQuiet) {
  // SetUp wrote a token; without it the agent has nothing to register with and stays in its
  // waiting loop.
  fs::remove(home_->token());
  auto agent = home_->Start("agent");
  ASSERT_TRUE(agent->WaitForOutput("bootstrap: no registration credentials yet; waiting for " +
                                   home_->token().string()))
      << agent->Output();
  ExpectQuietStop(*agent);
  // The closing line belongs to an agent that got through bootstrap, as the next test expects it;
  // a stop during the wait must not print it.
  EXPECT_EQ(agent->Output().find("zelqora-agent stopped"), std::string::npos);
}

TEST_F(Connected, FirstStartRegistersAndStreamsRealFiguresSecondStartReusesTheState) {
  fs::remove(home_->token());
  auto agent = home_->Start("first");
  ASSERT_TRUE(agent->WaitForOutput("waiting for")) << agent->Output();
  home_->WriteToken(kToken);  // the operator drops the token while the agent waits
  ASSERT_TRUE(agent->WaitForOutput("bootstrap: registered as agent-0001", 30s)) << agent->Output();
  ASSERT_TRUE(Eventually([&] { return server_->Batches().size() >= 2; })) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("access token obtained"));
  EXPECT_TRUE(agent->WaitForOutput("using gRPC transport: 127.0.0.1:" +
                                   std::to_string(server_->grpc_port)));

  // The state file holds the refresh token, so only its owner may read or write it. The mask drops
  // the file type bits from st_mode and leaves the permissions.
  struct stat st {};
  ASSERT_EQ(::stat(home_->state().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The registration token is removed once it has been used; later starts rely on the state file
  // alone.
  EXPECT_FALSE(fs::exists(home_->token()));
  std::string state_text;
  {
    // The text is kept for comparison after the second start. The inner block closes the file and
    // frees the names used again below.
    std::ifstream in(home_->state());
    std::stringstream s;
    s << in.rdbuf();
    state_text = s.str();
  }
  EXPECT_EQ(agent->Output().find(kToken), std::string::npos);  // no token in the log

  // The figures match the machine's own.
  json b = server_->Batches().back();
  EXPECT_EQ(b["agent_id"], "agent-0001");
  // Protobuf's JSON form writes 64-bit integers as strings, hence the conversion before the
  // comparison.
  EXPECT_EQ(std::stoull(b["system"]["mem_total_bytes"].get<std::string>()), MemTotalBytes());
  std::set<std::string> ifaces;
  for (const auto& n : b["networks"]) ifaces.insert(n["interface_name"].get<std::string>());
  // Comparing whole sets catches a missing interface as well as one that should not be reported.
  EXPECT_EQ(ifaces, NonLoopbackInterfaces());
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs("/", &vfs), 0);
  bool root_seen = false;
  for (const auto& d : b["disks"]) {
    if (d.value("mount_point", "") == "/") {
      root_seen = true;
      // f_blocks counts units of f_frsize bytes: 1000 blocks of 4096 give 4096000. The cast comes
      // before the multiplication so that the product is computed in 64 bits.
      EXPECT_EQ(std::stoull(d["total_bytes"].get<std::string>()),
                static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
    }
  }
  // The root is reported when it is a device-backed file system (not an overlay or tmpfs).
  std::ifstream mounts("/proc/self/mounts");
  // Only the first three fields of each line matter; getline drops the rest so that the next read
  // starts on a new line.
  std::string dev, mnt, type;
  bool root_is_device = false;
  while (mounts >> dev >> mnt >> type) {
    std::string rest;
    std::getline(mounts, rest);
    // A later entry for the same mount point overrides an earlier one, since the last file system
    // mounted on / is the one in view. rfind from position 0 is a prefix test.
    if (mnt == "/") root_is_device = dev.rfind("/dev/", 0) == 0;
  }
  EXPECT_EQ(root_seen, root_is_device) << b.dump();
  ExpectQuietStop(*agent);
  EXPECT_TRUE(agent->WaitForOutput("agent: shutting down", 1s));
  EXPECT_TRUE(agent->WaitForOutput("zelqora-agent stopped", 1s));

  // Second start: the state file is used as it is; nothing registers again.
  auto second = StartStreaming("second");
  EXPECT_EQ(second->Output().find("registered as"), std::string::npos);
  EXPECT_EQ(second->Output().find("waiting for"), std::string::npos);
  EXPECT_EQ(server_->Batches().back()["agent_id"], "agent-0001");
  std::ifstream in(home_->state());
  std::stringstream s;
  s << in.rdbuf();
  // The comparison is made after the second run has streamed, so it also shows that start-up did
  // not rewrite the contents.
  EXPECT_EQ(s.str(), state_text);
  ExpectQuietStop(*second);
}

TEST_F(Connected, TokenFilesAsWindowsToolsWriteThemAndOnesThatAreNotText) {
  // UTF-16 without its mark: not text the agent can read, never sent.
  std::string no_mark = PowerShellFile(kToken).substr(2);
  home_->WriteTokenFile(no_mark);
  const std::string unusable = "bootstrap: registration token file " + home_->token().string() +
                               " is not usable (a NUL byte at offset 1 (UTF-16 needs a " +
                               "byte-order mark)); waiting for a new one";
  auto check = home_->Start("check-unusable", {"-check"});
  ASSERT_TRUE(check->Wait(60s).has_value());
  EXPECT_TRUE(std::regex_search(
      check->Output(), std::regex("registration +FAIL: no state at .* and the token file " +
                                  home_->token().string() + " is not usable \\(a NUL")))
      << check->Output();

  auto agent = home_->Start("agent");
  ASSERT_TRUE(agent->WaitForOutput(unusable)) << agent->Output();
  // A token the control plane does not know, in UTF-8 with a mark: refused with 401.
  home_->WriteTokenFile("\xEF\xBB\xBFreg-unknown-token-1\r\n");
  const std::string refused = "bootstrap: the control plane refused the registration token in " +
                              home_->token().string() + "; a new token file is needed";
  ASSERT_TRUE(agent->WaitForOutput(refused, 30s)) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("bootstrap: registration failed: CMP API error 401; retrying"));
  // The right token, as PowerShell 5.1 writes it.
  home_->WriteTokenFile(PowerShellFile(kToken));
  ASSERT_TRUE(agent->WaitForOutput("bootstrap: registered as agent-0001", 40s)) << agent->Output();
  EXPECT_TRUE(Eventually([&] { return !server_->Batches().empty(); })) << agent->Output();
  EXPECT_FALSE(fs::exists(home_->token()));
  agent->Signal(SIGINT);  // not a quiet run: the 401 was logged as a failed registration
  EXPECT_EQ(agent->Wait(15s), 0) << agent->Output();

  const std::string out = agent->Output();
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(unusable), 1u) << out;
  EXPECT_EQ(count(refused), 1u) << out;
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  EXPECT_EQ(out.find("reg-unknown-token"), std::string::npos) << out;
}

// Behind a proxy named in the environment, as a service gets it from its Environment value:
// registration, the token refresh and the stream all go through it.
TEST_F(Connected, RegistrationRefreshAndStreamGoThroughTheProxyOfTheEnvironment) {
  LoopbackProxy proxy;
  // Empty values override the test's own environment; an empty grpc_proxy would mean "no
  // proxy" to gRPC, so that one is left out.
  const std::map<std::string, std::string> env{{"https_proxy", proxy.url()},
                                               {"http_proxy", proxy.url()},
                                               {"HTTPS_PROXY", ""},
                                               {"no_proxy", ""},
                                               {"NO_PROXY", ""},
                                               {"no_grpc_proxy", ""},
                                               {"all_proxy", ""},
                                               {"ALL_PROXY", ""}};
  auto agent = home_->Start("proxied", {}, env);
  ASSERT_TRUE(Eventually([&] { return server_->Batches().size() >= 2; }, 30s)) << agent->Output();
  ExpectQuietStop(*agent);
  const std::string api = server_->api_url();
  const std::vector<std::string> seen = proxy.Requests();
  auto asked = [&](const std::string& line) {
    return std::find(seen.begin(), seen.end(), line) != seen.end();
  };
  std::string all;
  for (const auto& l : seen) all += l + "\n";
  EXPECT_TRUE(asked("POST " + api + "/api/v1/agent/register HTTP/1.1")) << all;
  EXPECT_TRUE(asked("POST " + api + "/api/v1/agent/token/refresh HTTP/1.1")) << all;
  EXPECT_TRUE(asked("CONNECT 127.0.0.1:" + std::to_string(server_->grpc_port) + " HTTP/1.1"))
      << all;
}

TEST_F(Connected, EveryCycleOfAnOutageIsReplayedWithItsOwnTime) {
  auto agent = StartStreaming();
  // The log must be empty before the outage begins; otherwise a batch still in passing could be
  // counted among those the outage buffered.
  ASSERT_TRUE(Eventually([&] { return BufferedBatchTimes(*home_).empty(); }));
  server_->Admin("/admin/mode", {{"collector", "down"}});
  ASSERT_TRUE(Eventually([&] { return BufferedBatchTimes(*home_).size() >= 3; }, 30s))
      << agent->Output();
  // The agent keeps collecting, so this list may miss a batch added just before the collector
  // returns. The later check for an empty log covers those.
  std::vector<int64_t> buffered = BufferedBatchTimes(*home_);
  server_->Admin("/admin/mode", {{"collector", "up"}});
  // Every batch of the outage arrives with the time it was taken, and the log ends up empty.
  auto all_received = [&] {
    std::set<int64_t> received = ReceivedBatchTimes(*server_);
    for (int64_t t : buffered) {
      if (!received.count(t)) return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(all_received, 60s)) << agent->Output();
  ASSERT_TRUE(Eventually([&] { return home_->WALRecords().empty(); })) << agent->Output();
  // This line shows that the batches came through a replay and not by ordinary sends.
  EXPECT_TRUE(agent->WaitForOutput("grpc: replaying ", 1s));
  ExpectQuietStop(*agent);
  // The file itself must have shrunk to zero bytes, which is more than having no records left to
  // send.
  EXPECT_EQ(fs::file_size(home_->wal()), 0u);
}

TEST_F(Connected, BufferedBatchesSurviveAKillAndAreReplayedByTheNextRun) {
  auto agent = StartStreaming("first");
  server_->Admin("/admin/mode", {{"collector", "down"}});
  ASSERT_TRUE(Eventually([&] { return BufferedBatchTimes(*home_).size() >= 3; }, 30s))
      << agent->Output();
  // SIGKILL gives the agent no chance to flush or close anything, so the next run has only what
  // was already written to the log.
  agent->Signal(SIGKILL);
  agent->Wait(10s);
  // Read again after the process has ended: more batches may have been added since the wait above,
  // and now nothing changes the log.
  std::vector<int64_t> buffered = BufferedBatchTimes(*home_);
  ASSERT_GE(buffered.size(), 3u);
  server_->Admin("/admin/mode", {{"collector", "up"}});
  auto second = home_->Start("second");
  ASSERT_TRUE(second->WaitForOutput("grpc: WAL replay complete", 30s)) << second->Output();
  // The replay's last writes may still be on their way when its completion line is logged:
  // wait for the server to have them all before reading what it received.
  auto all_received = [&] {
    std::set<int64_t> received = ReceivedBatchTimes(*server_);
    return std::all_of(buffered.begin(), buffered.end(),
                       [&](int64_t t) { return received.count(t) > 0; });
  };
  // The result is not checked here because the loop below reports each lost batch by its time.
  Eventually(all_received, 30s);
  std::set<int64_t> received = ReceivedBatchTimes(*server_);
  for (int64_t t : buffered) EXPECT_TRUE(received.count(t)) << "batch of " << t << " lost";
  ExpectQuietStop(*second);
}

TEST_F(Connected, InterruptDuringAnOutageIsQuiet) {
  auto agent = StartStreaming();
  ASSERT_TRUE(Eventually([&] { return BufferedBatchTimes(*home_).empty(); }));
  server_->Admin("/admin/mode", {{"collector", "down"}});
  ASSERT_TRUE(Eventually([&] { return !BufferedBatchTimes(*home_).empty(); }, 30s))
      << agent->Output();
  // The stop has to finish within its limit although the collector is down; it may not wait for
  // the buffered batches to be delivered.
  ExpectQuietStop(*agent);
  // What the outage buffered stays for the next run.
  EXPECT_FALSE(BufferedBatchTimes(*home_).empty());
}

TEST_F(Connected, ServerCommands) {
  auto agent = StartStreaming();
  // 1000 ms is below the smallest interval the agent uses, so it is raised and the log says 5s.
  server_->Admin("/admin/command",
                 {{"type", "SET_INTERVAL"}, {"params", {{"interval_ms", "1000"}}}});
  ASSERT_TRUE(agent->WaitForOutput("agent: collection interval changed to 5s")) << agent->Output();
  // Zero, a negative number and a word must all be refused. That is checked after the FLUSH below,
  // whose log line gives the agent time to take these commands first.
  for (const char* bad : {"0", "-5", "soon"}) {
    server_->Admin("/admin/command",
                   {{"type", "SET_INTERVAL"}, {"params", {{"interval_ms", bad}}}});
  }

  size_t before = server_->Batches().size();
  server_->Admin("/admin/command", {{"type", "FLUSH"}});
  ASSERT_TRUE(agent->WaitForOutput("agent: FLUSH command received")) << agent->Output();
  // The limit is shorter than the 5s interval in force, so a flush that waited for a whole new
  // interval would fail here.
  EXPECT_TRUE(Eventually([&] { return server_->Batches().size() > before; }, 3s));
  // The bad intervals changed nothing: still exactly one change line.
  EXPECT_EQ(agent->Output().find("interval changed to 5s"),
            agent->Output().rfind("interval changed to 5s"));

  // Unchanged file: the interval goes back to the file's 1s (raised to 5s). The identity and
  // the endpoint in use come from the registration, not from the file: nothing needs a restart.
  server_->Admin("/admin/command", {{"type", "UPDATE_CONFIG"}});
  ASSERT_TRUE(
      agent->WaitForOutput("agent: runtime config applied (collect_interval, logging.level)"))
      << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("agent: UPDATE_CONFIG received — reloading", 1s));
  EXPECT_EQ(agent->Output().find("require restart"), std::string::npos) << agent->Output();

  // Changed interval and restart-only settings.
  home_->WriteConfig("cmp_api_url: " + server_->api_url() +
                     "\ninsecure_dev: true\ncollect_interval: 7s\npush_interval: 10s\n"
                     "collectors: {cpu: false, gpu: \"false\"}\nwal: {max_size_mb: 5}\n");
  server_->Admin("/admin/command", {{"type", "UPDATE_CONFIG"}});
  // 7s is above the minimum and is used as written. That it takes effect also shows that the
  // quoted "false" for gpu is accepted by the parser.
  ASSERT_TRUE(agent->WaitForOutput("agent: collection interval changed to 7s")) << agent->Output();
  // The list must match exactly: collectors is in the new file too but is not named as needing a
  // restart.
  EXPECT_TRUE(
      agent->WaitForOutput("agent: config fields require restart: [wal push_interval]", 5s));

  // Deleted file.
  fs::remove(home_->config());
  server_->Admin("/admin/command", {{"type", "UPDATE_CONFIG"}});
  // A failed reload must not end the agent: the RESTART below is still received and obeyed.
  ASSERT_TRUE(agent->WaitForOutput("agent: config reload failed: config: read file"))
      << agent->Output();

  // RESTART ends the process with status 0.
  server_->Admin("/admin/command", {{"type", "RESTART"}});
  auto status = agent->Wait(15s);
  ASSERT_TRUE(status.has_value()) << agent->Output();
  EXPECT_EQ(*status, 0);
}

TEST_F(Connected, RevocationOnARunningStreamDeletesTheState) {
  auto agent = StartStreaming();
  server_->Admin("/admin/revoke", {{"agent_id", "agent-0001"}});
  auto status = agent->Wait(30s);
  ASSERT_TRUE(status.has_value()) << agent->Output();
  // Revocation counts as an orderly end, so the status is 0 and not the 1 of a failed start. With
  // the state gone, the old identity cannot be used again.
  EXPECT_EQ(*status, 0) << agent->Output();
  EXPECT_FALSE(fs::exists(home_->state()));
}

TEST_F(Connected, RefreshRejectedAtStartUpDeletesTheStateAndEndsQuietly) {
  // The first run is needed to create the state; the second then has a refresh token for the
  // server to reject.
  auto first = StartStreaming();
  ExpectQuietStop(*first);
  server_->Admin("/admin/mode", {{"refresh", "401"}});
  auto agent = home_->Start("second");
  auto status = agent->Wait(30s);
  ASSERT_TRUE(status.has_value()) << agent->Output();
  EXPECT_EQ(*status, 0) << agent->Output();
  EXPECT_NE(agent->Output().find("bootstrap stopped: agent credentials revoked: refresh rejected"),
            std::string::npos)
      << agent->Output();
  EXPECT_FALSE(fs::exists(home_->state()));
}

// Every file under `dir` with its contents, to show that a run changed nothing there.
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    if (e.is_regular_file()) ss << in.rdbuf();
    // Directories get an entry with empty text, so a newly created empty directory shows up too.
    // Names and contents are compared, not modes or times.
    out[e.path().string()] = ss.str();
  }
  return out;
}

// Runs -check in `home` and returns its exit status and output.
std::pair<int, std::string> RunCheck(AgentHome& home, const std::string& name) {
  auto p = home.Start(name, {"-check"});
  auto status = p->Wait(60s);
  EXPECT_TRUE(status.has_value()) << p->Output();
  // -2 stands for a run that gave no status. It matches neither 0 nor 1, so the caller's check
  // fails instead of reading an empty optional.
  return {status.value_or(-2), p->Output()};
}

TEST_F(Connected, CheckReportsTheFiguresAndEveryDependencyAndChangesNothing) {
  // Not registered yet: a token waits and the collector comes from the override.
  home_->WriteConfig(AgentConfig(*server_, "collector_endpoint_override: 127.0.0.1:" +
                                               std::to_string(server_->grpc_port) + "\n"));
  // Taken after the configuration is written, so that only changes made by the check itself can
  // show.
  const auto before = Snapshot(home_->data());
  auto [status, out] = RunCheck(*home_, "check-token");
  EXPECT_EQ(status, 0) << out;
  // The patterns allow any number of spaces between name and result, so column widths may change.
  // Figures are matched by form, since they differ between machines.
  for (const char* want : {
           R"(mem_total_bytes +\d+ bytes \(\d+\.\d\d GiB\))",
           R"(mem_usage_pct +\d+\.\d\d %)",
           R"(configuration +ok: parsed )",
           R"(data root writable +ok: )",
           R"(registration +ok: token waiting in )",
           R"(control plane reachable +ok: http://127\.0\.0\.1:\d+/)",
           R"(collector reachable +ok: 127\.0\.0\.1:\d+)",
       }) {
    EXPECT_TRUE(std::regex_search(out, std::regex(want))) << want << "\n" << out;
  }
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  EXPECT_EQ(Snapshot(home_->data()), before);  // no registration, no token removed, no WAL

  // A collector that does not answer fails its line and the status.
  home_->WriteConfig(AgentConfig(
      *server_, "collector_endpoint_override: 127.0.0.1:" + std::to_string(FreePort()) + "\n"));
  std::tie(status, out) = RunCheck(*home_, "check-down");
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(collector reachable +FAIL: 127\.0\.0\.1:\d+: no connection within)")))
      << out;
  // One failed dependency must not hide or spoil the result of another.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(control plane reachable +ok)"))) << out;

  // Registered: the state is found, the collector comes from it, and no token of it shows.
  home_->WriteConfig(AgentConfig(*server_));
  // This configuration has no override, so the collector's address must come from the state.
  // Registration works here because the earlier checks left the token in place.
  auto agent = StartStreaming();
  ExpectQuietStop(*agent);
  const std::string state_text = Snapshot(home_->data())[home_->state().string()];
  const std::string refresh = json::parse(state_text)["refresh_token"].get<std::string>();
  // An empty string is found in every text, so without this guard the search below would fail for
  // the wrong reason.
  ASSERT_FALSE(refresh.empty());
  // The agent has stopped by now, so a difference from this snapshot can only come from the check.
  const auto registered = Snapshot(home_->data());
  std::tie(status, out) = RunCheck(*home_, "check-state");
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(registration +ok: state present)"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(collector reachable +ok)"))) << out;
  EXPECT_EQ(out.find(refresh), std::string::npos) << out;
  EXPECT_EQ(Snapshot(home_->data()), registered);

  // With the server gone, both of its lines fail.
  server_->process().Signal(SIGKILL);
  // Waiting for the process to end makes sure that its ports are closed before the check tries
  // them.
  server_->process().Wait(10s);
  std::tie(status, out) = RunCheck(*home_, "check-gone");
  EXPECT_EQ(status, 1) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(control plane reachable +FAIL: )"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(collector reachable +FAIL: )"))) << out;
}

}  // namespace
}  // namespace zelqora::e2e
