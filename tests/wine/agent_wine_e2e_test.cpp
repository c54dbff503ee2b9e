// The Windows agent, zelqora-agent.exe, run under Wine against the Linux development server on
// loopback: the whole program (gRPC, TLS set-up, the HTTP client, the write-ahead log on the
// Windows file layer, the service body, the entry point) as a Windows user gets it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "tests/e2e/proxy.h"
#include "tests/wine/pe_image.h"
#include "tests/wine/wine.h"
#include "transport/pb.h"

namespace zelqora::wine {
namespace {

using e2e::AgentConfig;
using e2e::AgentHome;
using e2e::BufferedBatchTimes;
using e2e::DevServer;
using e2e::Eventually;
using e2e::json;
using e2e::LoopbackProxy;
using e2e::MemTotalBytes;
using e2e::NonLoopbackInterfaces;
using e2e::Process;
using e2e::ReceivedBatchTimes;

const char* kToken = "wine-e2e-registration-token-5c1d";
constexpr const char* kServiceName = "zelqora-vm-agent";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Wine cannot do everything Windows does; each gap is printed where an assertion is skipped.
void NoteWineGap(const std::string& what) {
  std::printf("[  WINE    ] skipped: %s\n", what.c_str());
  std::fflush(stdout);
}

bool AllReceived(const DevServer& server, const std::vector<int64_t>& times) {
  std::set<int64_t> received = ReceivedBatchTimes(server);
  return std::all_of(times.begin(), times.end(), [&](int64_t t) { return received.count(t); });
}

std::string Objdump(const fs::path& exe) {
  std::string cmd = "x86_64-w64-mingw32-objdump -p '" + exe.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// `s` as the UTF-16LE bytes a version resource stores its strings in.
std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!WineSetup::Get().missing.empty()) {
      GTEST_FAIL() << "missing:" << WineSetup::Get().missing
                   << " (scripts/test-windows-agent sets these up)";
    }
    dir_ = e2e::TestDir();
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(WineTest, ProgramNeedsOnlyWindowsDllsAndCarriesItsVersion) {
  const fs::path exe = WineSetup::Get().agent_exe;
  const std::string dump = Objdump(exe);
  ASSERT_NE(dump.find("DLL Name:"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Magic\t\t\t020b"), std::string::npos) << "not a 64-bit (PE32+) program";
  EXPECT_EQ(ForeignDlls(dump), std::vector<std::string>{}) << "DLLs a bare Windows lacks";
  EXPECT_TRUE(HasVersionResource(dump)) << dump;

  const std::string bytes = ReadFile(exe);
  for (const char* s : {"ProductName", "Zelqora VM Agent", "FileDescription",
                        "Zelqora VM Monitoring Agent", "ProductVersion", ZELQORA_PROJECT_VERSION}) {
    EXPECT_NE(bytes.find(Utf16(s)), std::string::npos) << "version resource lacks " << s;
  }
  Ran v = RunWine({exe.string(), "-version"}, dir_ / "version.log");
  EXPECT_EQ(v.status, 0) << v.output;
  EXPECT_NE(v.output.find(std::string("zelqora-agent version ") + ZELQORA_PROJECT_VERSION),
            std::string::npos)
      << v.output;
}

// A data root with a token, its configuration against a development server on loopback.
class WineConnected : public WineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WineTest::SetUp());
    server_ = std::make_unique<DevServer>(dir_, kToken);
    home_ = std::make_unique<AgentHome>(dir_);
    ASSERT_NO_FATAL_FAILURE(SetProgramData(home_->root(), dir_ / "reg.log"));
    home_->WriteConfig(AgentConfig(*server_));
    home_->WriteToken(kToken);
  }

  std::unique_ptr<Process> Start(const std::string& name,
                                 std::map<std::string, std::string> env = {}) {
    return StartWine({WineSetup::Get().agent_exe.string(), "-config", WindowsPath(home_->config())},
                     dir_ / (name + ".log"), std::move(env));
  }
  std::unique_ptr<Process> StartStreaming(const std::string& name = "agent") {
    auto agent = Start(name);
    size_t before = server_->Batches().size();
    // An agent that ends early fails at once rather than after the whole wait.
    EXPECT_TRUE(Eventually(
        [&] { return server_->Batches().size() >= before + 2 || !agent->Running(); }, 60s));
    EXPECT_GE(server_->Batches().size(), before + 2) << agent->Output();
    return agent;
  }
  // Ctrl+C (Wine turns SIGINT into the console event): the agent stops with status 0.
  static void ExpectQuietStop(Process& agent) { e2e::ExpectQuietStop(agent, 30s); }

  std::unique_ptr<DevServer> server_;
  std::unique_ptr<AgentHome> home_;
};

TEST_F(WineConnected, RegistersWithATokenFileAndStreamsWindowsFigures) {
  auto agent = StartStreaming();
  ASSERT_TRUE(agent->WaitForOutput("bootstrap: registered as agent-0001", 1s)) << agent->Output();
  EXPECT_TRUE(
      agent->WaitForOutput(R"(WAL initialized: dir=)" + WindowsPath(home_->data()) + R"(\wal)", 1s))
      << agent->Output();
  EXPECT_TRUE(fs::exists(home_->state()));
  EXPECT_FALSE(fs::exists(home_->token()));
  EXPECT_EQ(json::parse(ReadFile(home_->state()), nullptr, false).value("agent_id", ""),
            "agent-0001");
  EXPECT_EQ(agent->Output().find(kToken), std::string::npos) << "the token is never logged";

  // Wine answers the Win32 calls with the Linux machine's own figures.
  json b = server_->Batches().back();
  EXPECT_EQ(b["agent_id"], "agent-0001");
  const uint64_t mem = std::stoull(b["system"]["mem_total_bytes"].get<std::string>());
  // Wine rounds to its own page accounting; a unit error would be off by a factor of 1024.
  EXPECT_NEAR(static_cast<double>(mem), static_cast<double>(MemTotalBytes()), 1 << 20);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs((WineSetup::Get().prefix / "drive_c").c_str(), &vfs), 0);
  bool c_seen = false;
  for (const auto& d : b["disks"]) {
    if (d.value("mount_point", "") != "C:") continue;
    c_seen = true;
    EXPECT_EQ(std::stoull(d["total_bytes"].get<std::string>()),
              static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize)
        << d.dump();
  }
  EXPECT_TRUE(c_seen) << b["disks"].dump();
  std::set<std::string> ifaces;
  for (const auto& n : b["networks"]) ifaces.insert(n["interface_name"].get<std::string>());
  EXPECT_EQ(ifaces, NonLoopbackInterfaces()) << b["networks"].dump();

  // Every stream carried the access token as its bearer metadata (the server takes no other).
  json state = server_->State();
  ASSERT_FALSE(state["streams"].empty()) << state.dump();
  for (const auto& s : state["streams"]) {
    EXPECT_EQ(s["agent_id"], "agent-0001") << s.dump();
    EXPECT_TRUE(s["has_authorization"].get<bool>()) << s.dump();
  }
  EXPECT_GT(state["streams"].back()["batches"].get<int>(), 0) << state.dump();

  ExpectQuietStop(*agent);
  EXPECT_TRUE(agent->WaitForOutput("zelqora-agent stopped", 1s)) << agent->Output();
}

// The token as PowerShell 5.1 writes it, and a proxy from the environment (as a service would
// get it from its Environment value, which Wine does not pass on): registration, refresh and
// the stream all go through the proxy.
TEST_F(WineConnected, PowerShellTokenFileAndAProxyFromTheEnvironment) {
  home_->WriteTokenFile(e2e::PowerShellFile(kToken));
  LoopbackProxy proxy;
  // Windows names are case-blind: one spelling of each, the one the test's own environment
  // would otherwise bring.
  auto agent = Start("proxied", {{"https_proxy", proxy.url()},
                                 {"http_proxy", proxy.url()},
                                 {"no_proxy", ""},
                                 {"no_grpc_proxy", ""}});
  ASSERT_TRUE(Eventually([&] { return server_->Batches().size() >= 2 || !agent->Running(); }, 60s));
  ASSERT_GE(server_->Batches().size(), 2u) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("bootstrap: registered as agent-0001", 1s)) << agent->Output();
  EXPECT_FALSE(fs::exists(home_->token()));
  ExpectQuietStop(*agent);
  const std::vector<std::string> seen = proxy.Requests();
  std::string all;
  for (const auto& l : seen) all += l + "\n";
  const std::string api = server_->api_url();
  for (const std::string& want :
       {"POST " + api + "/api/v1/agent/register HTTP/1.1",
        "POST " + api + "/api/v1/agent/token/refresh HTTP/1.1",
        "CONNECT 127.0.0.1:" + std::to_string(server_->grpc_port) + " HTTP/1.1"}) {
    EXPECT_NE(std::find(seen.begin(), seen.end(), want), seen.end()) << want << "\n" << all;
  }
}

TEST_F(WineConnected, ServerCommands) {
  auto agent = StartStreaming();
  server_->Admin("/admin/command",
                 {{"type", "SET_INTERVAL"}, {"params", {{"interval_ms", "1000"}}}});
  ASSERT_TRUE(agent->WaitForOutput("agent: collection interval changed to 5s")) << agent->Output();

  size_t before = server_->Batches().size();
  server_->Admin("/admin/command", {{"type", "FLUSH"}});
  ASSERT_TRUE(agent->WaitForOutput("agent: FLUSH command received")) << agent->Output();
  // The next cycle is 5 s away: only the flush sends this soon.
  EXPECT_TRUE(Eventually([&] { return server_->Batches().size() > before; }, 3s));

  home_->WriteConfig("cmp_api_url: " + server_->api_url() +
                     "\ninsecure_dev: true\ncollect_interval: 7s\npush_interval: 10s\n"
                     "collectors: {cpu: false, gpu: \"false\"}\n");
  server_->Admin("/admin/command", {{"type", "UPDATE_CONFIG"}});
  ASSERT_TRUE(agent->WaitForOutput("agent: collection interval changed to 7s")) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("agent: config fields require restart: [push_interval]", 5s))
      << agent->Output();

  server_->Admin("/admin/command", {{"type", "RESTART"}});
  auto status = agent->Wait(30s);
  ASSERT_TRUE(status.has_value()) << agent->Output();
  EXPECT_EQ(*status, 0) << agent->Output();
}

TEST_F(WineConnected, OutageIsReplayedWithItsOwnTimesAndTheLogEmptied) {
  auto agent = StartStreaming();
  ASSERT_TRUE(Eventually([&] { return BufferedBatchTimes(*home_).empty(); }));
  server_->Admin("/admin/mode", {{"collector", "down"}});
  ASSERT_TRUE(Eventually([&] { return BufferedBatchTimes(*home_).size() >= 3; }, 40s))
      << agent->Output();
  std::vector<int64_t> buffered = BufferedBatchTimes(*home_);
  server_->Admin("/admin/mode", {{"collector", "up"}});
  ASSERT_TRUE(Eventually([&] { return AllReceived(*server_, buffered); }, 60s)) << agent->Output();
  ASSERT_TRUE(Eventually([&] { return home_->WALRecords().empty(); })) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("grpc: replaying ", 1s)) << agent->Output();
  ExpectQuietStop(*agent);
  EXPECT_EQ(fs::file_size(home_->wal()), 0u) << agent->Output();
}

TEST_F(WineConnected, BacklogOfAKilledRunIsReplayedByTheNext) {
  auto agent = StartStreaming("first");
  server_->Admin("/admin/mode", {{"collector", "down"}});
  ASSERT_TRUE(Eventually([&] { return BufferedBatchTimes(*home_).size() >= 3; }, 40s))
      << agent->Output();
  agent->Signal(SIGKILL);  // the Windows process is this Linux process
  ASSERT_TRUE(agent->Wait(10s).has_value());
  std::vector<int64_t> buffered = BufferedBatchTimes(*home_);
  ASSERT_GE(buffered.size(), 3u);
  server_->Admin("/admin/mode", {{"collector", "up"}});
  auto second = Start("second");
  ASSERT_TRUE(second->WaitForOutput("grpc: WAL replay complete", 60s)) << second->Output();
  Eventually([&] { return AllReceived(*server_, buffered); }, 30s);
  std::set<int64_t> received = ReceivedBatchTimes(*server_);
  for (int64_t t : buffered) EXPECT_TRUE(received.count(t)) << "batch of " << t << " lost";
  ExpectQuietStop(*second);
}

TEST_F(WineConnected, RefreshRejectedDeletesTheStateAndEndsWithZero) {
  auto first = StartStreaming();
  ExpectQuietStop(*first);
  ASSERT_TRUE(fs::exists(home_->state()));
  server_->Admin("/admin/mode", {{"refresh", "401"}});
  auto agent = Start("second");
  auto status = agent->Wait(60s);
  ASSERT_TRUE(status.has_value()) << agent->Output();
  EXPECT_EQ(*status, 0) << agent->Output();
  EXPECT_NE(agent->Output().find("bootstrap stopped: agent credentials revoked: refresh rejected"),
            std::string::npos)
      << agent->Output();
  EXPECT_FALSE(fs::exists(home_->state()));
}

// What `sc query` says of the service: its state word and Win32 exit code, or nullopt when the
// manager does not know it.
struct ServiceState {
  std::string state;
  int exit_code = -1;
};
std::optional<ServiceState> QueryService(const fs::path& log) {
  Ran r = RunWine({"sc", "query", kServiceName}, log);
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.output, m, std::regex(R"(STATE +: +\d+ +(\w+))"))) {
    return std::nullopt;
  }
  ServiceState s{m[1].str()};
  if (std::regex_search(r.output, m, std::regex(R"(WIN32_EXIT_CODE +: +(\d+))"))) {
    s.exit_code = std::stoi(m[1].str());
  }
  return s;
}

// The command line the manager starts the service with, read from an export of its registry key:
// `reg query` prints in the console's OEM code page, which cannot show every letter of a path,
// while an export is UTF-16 and holds an expandable string as its UTF-16 bytes in hex.
std::string StoredCommandLine(const fs::path& log) {
  const fs::path file = log.parent_path() / (log.stem().string() + ".reg");
  fs::remove(file);
  Ran r = RunWine(
      {"reg", "export", std::string(R"(HKLM\System\CurrentControlSet\Services\)") + kServiceName,
       WindowsPath(file), "/y"},
      log);
  if (r.status != 0) return "";
  std::string bytes = ReadFile(file);
  std::u16string text;  // the file is UTF-16LE after a byte order mark
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  const std::u16string key = u"\"ImagePath\"=";
  size_t at = text.find(key);
  if (at == std::u16string::npos) return "";
  at += key.size();
  std::u16string value;
  if (text.compare(at, 7, u"hex(2):") == 0) {
    std::string digits;  // "22,00,5a,00,\\\r\n  ..." up to the end of the entry
    for (size_t i = at + 7; i < text.size() && text[i] != u'=' && text[i] != u'"'; ++i) {
      if (text[i] < 0x80 && std::isxdigit(text[i])) digits.push_back(static_cast<char>(text[i]));
    }
    for (size_t i = 0; i + 3 < digits.size(); i += 4) {
      value.push_back(static_cast<char16_t>(std::stoi(digits.substr(i, 2), nullptr, 16) |
                                            std::stoi(digits.substr(i + 2, 2), nullptr, 16) << 8));
    }
    while (!value.empty() && value.back() == u'\0') value.pop_back();
  } else if (at < text.size() && text[at] == u'"') {
    for (size_t i = at + 1; i < text.size() && text[i] != u'\r' && text[i] != u'\n'; ++i) {
      if (text[i] == u'\\' && i + 1 < text.size())
        ++i;  // \" and \\ are escapes
      else if (text[i] == u'"')
        break;
      value.push_back(text[i]);
    }
  }
  return fs::path(value).string();  // UTF-8, as the tests spell their paths
}

// The agent installed in Wine's Service Control Manager from a folder whose name holds a
// space, as a Windows administrator would.
class WineService : public WineConnected {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WineConnected::SetUp());
    ASSERT_NO_FATAL_FAILURE(SetProgramData(home_->root(), dir_ / "reg.log", true));
    fs::path folder = dir_ / "Program Files" / "Zelqora Agent";
    fs::create_directories(folder);
    exe_ = folder / "zelqora-agent.exe";
    fs::copy_file(WineSetup::Get().agent_exe, exe_);
    // A service left behind by an interrupted run would spoil every assertion.
    RunWine({"sc", "delete", kServiceName}, dir_ / "leftover.log");
  }
  void TearDown() override {
    if (QueryService(dir_ / "teardown-query.log")) {
      RunWine({"sc", "stop", kServiceName}, dir_ / "teardown-stop.log");
      RunWine({"sc", "delete", kServiceName}, dir_ / "teardown-delete.log");
    }
    SetProgramData(home_->root(), dir_ / "reg.log", false);
    WineConnected::TearDown();
  }
  Ran Action(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> all{WindowsPath(exe_)};
    all.insert(all.end(), args.begin(), args.end());
    return RunWine(all, dir_ / (name + ".log"));
  }
  fs::path exe_;
};

TEST_F(WineService, InstallStartStreamStopUninstall) {
  const std::string config = WindowsPath(home_->config());
  Ran install = Action({"-service", "install", "-config", config}, "install");
  if (install.status != 0 &&
      install.output.find("service install failed: Invalid level.") != std::string::npos) {
    // The service exists; only its last setting (restart on a non-zero exit) failed.
    NoteWineGap("install's SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: Wine rejects it (Invalid level)");
  } else {
    EXPECT_EQ(install.status, 0) << install.output;
  }
  const std::string stored = StoredCommandLine(dir_ / "imagepath.log");
  EXPECT_EQ(stored, "\"" + WindowsPath(exe_) + "\" --config " + config);

  // Windows runs services in session 0 and the agent knows it is one by that; Wine runs
  // services.exe in session 1, so the agent takes itself for a console program there. The same
  // command line with the explicit "-service run" action gets it to the dispatcher instead.
  NoteWineGap(
      "service detection by session 0 (Wine runs services.exe in session 1): the "
      "service is re-created with \"-service run\" in its command line");
  ASSERT_EQ(Action({"-service", "uninstall"}, "uninstall-detected").status, 0);
  ASSERT_TRUE(Eventually([&] { return !QueryService(dir_ / "gone.log"); }, 30s));
  const std::string run_line = "\"" + WindowsPath(exe_) + "\" -service run --config " + config;
  Ran create = RunWine({"sc", "create", kServiceName, "binpath=", run_line}, dir_ / "create.log");
  ASSERT_EQ(create.status, 0) << create.output;

  Ran start = Action({"-service", "start"}, "start");
  ASSERT_EQ(start.status, 0) << start.output;
  EXPECT_NE(start.output.find("service start completed"), std::string::npos) << start.output;
  ASSERT_TRUE(Eventually([&] { return server_->Batches().size() >= 2; }, 60s))
      << ReadFile(home_->data() / "logs" / "agent.log");
  auto running = QueryService(dir_ / "running.log");
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->state, "RUNNING");
  EXPECT_FALSE(fs::exists(home_->token()));
  EXPECT_TRUE(fs::exists(home_->state()));

  Ran stop = Action({"-service", "stop"}, "stop");
  ASSERT_EQ(stop.status, 0) << stop.output;
  std::optional<ServiceState> stopped;
  ASSERT_TRUE(Eventually(
      [&] {
        stopped = QueryService(dir_ / "stopped.log");
        return stopped && stopped->state == "STOPPED";
      },
      30s));
  EXPECT_EQ(stopped->exit_code, 0);

  // The service's own log, under %ProgramData%.
  const std::string log = ReadFile(home_->data() / "logs" / "agent.log");
  EXPECT_NE(log.find(std::string("zelqora-agent version ") + ZELQORA_PROJECT_VERSION + " starting"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("bootstrap: registered as agent-0001"), std::string::npos) << log;
  EXPECT_NE(log.find("zelqora-agent stopped"), std::string::npos) << log;

  Ran uninstall = Action({"-service", "uninstall"}, "uninstall");
  EXPECT_EQ(uninstall.status, 0) << uninstall.output;
  EXPECT_TRUE(Eventually([&] { return !QueryService(dir_ / "gone2.log"); }, 30s));
}

// A data root and a configuration path with letters outside every ANSI code page and with
// spaces: the command line and %ProgramData% reach the agent intact.
class WineUnicodePaths : public WineService {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WineTest::SetUp());
    server_ = std::make_unique<DevServer>(dir_, kToken);
    home_ = std::make_unique<AgentHome>(dir_ / "Données système Ωmega 数据");
    ASSERT_NO_FATAL_FAILURE(SetProgramData(home_->root(), dir_ / "reg.log", true));
    config_ = dir_ / "Konfiguration für Ågent" / "vm agent ü.yaml";
    fs::create_directories(config_.parent_path());
    std::ofstream(config_) << AgentConfig(*server_);
    home_->WriteToken(kToken);
    fs::path folder = dir_ / "Program Files" / "Zelqora Agent";
    fs::create_directories(folder);
    exe_ = folder / "zelqora-agent.exe";
    fs::copy_file(WineSetup::Get().agent_exe, exe_);
    RunWine({"sc", "delete", kServiceName}, dir_ / "leftover.log");
  }
  fs::path config_;
};

// A data root and a configuration path with spaces and letters outside any ANSI code page: the
// agent reads its command line and environment as UTF-16, and install stores a command line that
// names the same file.
TEST_F(WineUnicodePaths, StartRegisterStreamAndInstall) {
  auto agent = StartWine({WindowsPath(exe_), "-config", WindowsPath(config_)}, dir_ / "agent.log");
  ASSERT_TRUE(Eventually([&] { return server_->Batches().size() >= 2 || !agent->Running(); }, 60s));
  ASSERT_GE(server_->Batches().size(), 2u) << agent->Output();
  EXPECT_TRUE(fs::exists(home_->state()));
  EXPECT_FALSE(fs::exists(home_->token()));
  EXPECT_TRUE(
      agent->WaitForOutput("WAL initialized: dir=" + WindowsPath(home_->data() / "wal"), 1s))
      << agent->Output();
  ExpectQuietStop(*agent);

  Ran install = Action({"-service", "install", "-config", WindowsPath(config_)}, "install");
  if (install.status != 0 &&
      install.output.find("service install failed: Invalid level.") != std::string::npos) {
    NoteWineGap("install's SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: Wine rejects it (Invalid level)");
  } else {
    EXPECT_EQ(install.status, 0) << install.output;
  }
  EXPECT_EQ(StoredCommandLine(dir_ / "imagepath.log"),
            "\"" + WindowsPath(exe_) + "\" --config \"" + WindowsPath(config_) + "\"");
}

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// TLS to the control plane (libcurl with Schannel) and to the collector (gRPC given the store's
// roots as PEM) trusts what the Windows certificate store trusts, and nothing else.
TEST_F(WineTest, TlsTrustsTheWindowsRootStore) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  auto p = [&](const char* name) { return (dir_ / name).string(); };
  ASSERT_TRUE(Shell("openssl req -x509 " + ec + " -days 2 -subj /CN=zelqora-wine-test-ca -keyout " +
                    p("ca.key") + " -out " + p("ca.pem")) &&
              Shell("openssl req " + ec + " -subj /CN=localhost -keyout " + p("srv.key") +
                    " -out " + p("srv.csr")) &&
              Shell("openssl x509 -req -in " + p("srv.csr") + " -CA " + p("ca.pem") + " -CAkey " +
                    p("ca.key") + " -CAcreateserial -days 2 -extfile " + p("ext.cnf") + " -out " +
                    p("srv.pem")) &&
              Shell("openssl x509 -in " + p("ca.pem") + " -outform DER -out " + p("ca.der")))
      << "openssl could not make the test certificates";

  DevServer server(dir_, kToken, {"--tls-cert", p("srv.pem"), "--tls-key", p("srv.key")});
  AgentHome home(dir_);
  ASSERT_NO_FATAL_FAILURE(SetProgramData(home.root(), dir_ / "reg.log"));
  home.WriteConfig("cmp_api_url: https://localhost:" + std::to_string(server.http_port) +
                   "\ncollect_interval: 1s\ncollectors: {cpu: false, gpu: \"false\"}\n");
  home.WriteToken(kToken);
  auto start = [&](const std::string& name) {
    return StartWine({WineSetup::Get().agent_exe.string(), "-config", WindowsPath(home.config())},
                     dir_ / (name + ".log"));
  };

  // The test CA is not in the store yet: the servers' certificates are refused.
  {
    auto agent = start("untrusted");
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string out = agent->Output();
          return out.find("bootstrap: registration failed: ") != std::string::npos ||
                 out.find("certificate verify failed") != std::string::npos;
        },
        60s))
        << agent->Output();
    if (agent->Output().find("bootstrap: registered as") == std::string::npos) {
      EXPECT_FALSE(fs::exists(home.state()));
      EXPECT_TRUE(fs::exists(home.token()));
    } else {
      // Registration went through: libcurl leaves the check to Schannel, and Wine's Schannel
      // does not check the server's chain against the store.
      NoteWineGap("the control plane's untrusted certificate: Wine's Schannel accepts it");
      EXPECT_TRUE(agent->WaitForOutput(
          "Ssl handshake failed: SSL_ERROR_SSL: error:0A000086:SSL routines::certificate verify "
          "failed",
          1s))
          << agent->Output();
    }
    EXPECT_EQ(server.Batches().size(), 0u) << "a stream to an untrusted collector";
  }

  const std::string thumbprint = TrustRootCertificate(ReadFile(dir_ / "ca.der"), dir_ / "ca.log");
  auto agent = start("trusted");
  bool streamed =
      Eventually([&] { return server.Batches().size() >= 2 || !agent->Running(); }, 60s);
  DistrustRootCertificate(thumbprint, dir_ / "ca.log");
  ASSERT_TRUE(streamed);
  ASSERT_GE(server.Batches().size(), 2u) << agent->Output();
  // Registered now or by the first run (see above); either way over HTTPS.
  EXPECT_TRUE(fs::exists(home.state()));
  EXPECT_TRUE(agent->WaitForOutput("access token obtained", 1s)) << agent->Output();
  EXPECT_TRUE(agent->WaitForOutput("grpc: stream established", 1s)) << agent->Output();
  EXPECT_NE(server.process().Output().find(
                "collector listening on 127.0.0.1:" + std::to_string(server.grpc_port) + " (TLS)"),
            std::string::npos);
}

// What msiinfo (msitools) exports of one table of an MSI, tab-separated rows.
std::string MsiTable(const fs::path& msi, const std::string& table) {
  std::string out;
  const std::string cmd = "msiinfo export '" + msi.string() + "' " + table + " 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The agent installed from its MSI with Wine's msiexec, as an administrator pushes it to a
// fleet: silently, with the control plane's URL, the collector override and a registration
// token; then upgraded to a higher version and removed.
class WineMsi : public WineTest {
 protected:
  // Characters that cmd or a shell would interpret: the token must arrive as it is.
  static constexpr const char* kMsiToken = "msi-token&|^%!<>-7e2f";
  static constexpr const char* kSourceKey =
      R"(HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\zelqora-vm-agent)";

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WineTest::SetUp());
    const auto& w = WineSetup::Get();
    if (w.msi.empty() || !fs::exists(w.msi) || w.upgrade_msi.empty() ||
        !fs::exists(w.upgrade_msi)) {
      GTEST_FAIL() << "ZELQORA_WINDOWS_MSI and ZELQORA_WINDOWS_UPGRADE_MSI are needed "
                      "(scripts/test-windows-agent builds them)";
    }
    server_ = std::make_unique<DevServer>(dir_, kMsiToken);
    home_ = std::make_unique<AgentHome>(dir_);
    ASSERT_NO_FATAL_FAILURE(SetProgramData(home_->root(), dir_ / "reg.log", true));
    Remove("leftover");
    // The prefix lives from run to run, and a removal that finds the program still in use (the
    // service's process not yet ended) leaves the file behind for a restart that never comes
    // there: a test that checks what an installation writes starts without it.
    std::error_code ec;
    fs::remove_all(ProgramFile().parent_path(), ec);
  }
  void TearDown() override {
    if (home_) {
      if (HasFailure()) Remove("teardown");
      SetProgramData(home_->root(), dir_ / "reg.log", false);
    }
    WineTest::TearDown();
  }
  // Uninstalls whichever of the two packages is installed.
  void Remove(const std::string& name) {
    for (const fs::path& m : {WineSetup::Get().upgrade_msi, WineSetup::Get().msi}) {
      RunWine({"msiexec", "/x", WindowsPath(m), "/qn"}, dir_ / (name + "-remove.log"), 300s);
    }
  }
  Ran Msiexec(std::vector<std::string> args, const std::string& name) {
    std::vector<std::string> all{"msiexec"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("/l*v");
    all.push_back(WindowsPath(dir_ / (name + "-msi.log")));
    return RunWine(all, dir_ / (name + ".log"), 300s);
  }
  fs::path ProgramFile() const {
    return WineSetup::Get().prefix / "drive_c" / "Program Files" / "Zelqora" / "zelqora-agent.exe";
  }
  bool ServiceIs(const std::string& state, const std::string& name) {
    auto s = QueryService(dir_ / (name + ".log"));
    return s && s->state == state;
  }
  std::string AgentLog() const { return ReadFile(home_->data() / "logs" / "agent.log"); }

  std::unique_ptr<DevServer> server_;
  std::unique_ptr<AgentHome> home_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What `reg query` prints of the service's Environment value (REG_MULTI_SZ, entries joined by
// "\0"), or "" when there is none.
std::string ServiceEnvironment(const fs::path& log) {
  Ran r = RunWine(
      {"reg", "query", std::string(R"(HKLM\SYSTEM\CurrentControlSet\Services\)") + kServiceName,
       "/v", "Environment"},
      log);
  return r.status == 0 ? r.output : "";
}

// Whether the installer's log (UTF-16 or not) holds `line`.
bool MsiLogHas(const fs::path& log, const std::string& line) {
  const std::string text = ReadFile(log);
  return text.find(line) != std::string::npos || text.find(Utf16(line)) != std::string::npos;
}

TEST_F(WineMsi, SilentInstallUpgradeKeepsEditsAndRegistrationUninstallKeepsData) {
  const auto& w = WineSetup::Get();
  const std::string endpoint = "127.0.0.1:" + std::to_string(server_->grpc_port);
  LoopbackProxy proxy;
  const std::string no_proxy = "localhost,.corp.example";

  // A proxy not of its form stops the installation before anything is written.
  Ran refused = Msiexec({"/i", WindowsPath(w.msi), "/qn", "CMP_API_URL=" + server_->api_url(),
                         "HTTPS_PROXY=https://proxy.corp.example:3128"},
                        "refused");
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_TRUE(MsiLogHas(dir_ / "refused-msi.log",
                        "HTTPS_PROXY \"https://proxy.corp.example:3128\" is not an "
                        "http://host[:port] URL"))
      << ReadFile(dir_ / "refused-msi.log");
  EXPECT_FALSE(fs::exists(ProgramFile()));
  EXPECT_FALSE(QueryService(dir_ / "refused-query.log"));
  EXPECT_FALSE(fs::exists(home_->config()));

  Ran install = Msiexec(
      {"/i", WindowsPath(w.msi), "/qn", "CMP_API_URL=" + server_->api_url(),
       "COLLECTOR_ENDPOINT_OVERRIDE=" + endpoint, std::string("REGISTRATION_TOKEN=") + kMsiToken,
       "HTTPS_PROXY=" + proxy.url(), "NO_PROXY=" + no_proxy},
      "install");
  ASSERT_EQ(install.status, 0) << install.output << ReadFile(dir_ / "install-msi.log");
  EXPECT_TRUE(fs::exists(ProgramFile()));
  // The proxy reaches the service's environment, and nothing else is made up.
  const std::string env = ServiceEnvironment(dir_ / "env-installed.log");
  EXPECT_NE(env.find("REG_MULTI_SZ"), std::string::npos) << env;
  EXPECT_NE(env.find("HTTPS_PROXY=" + proxy.url()), std::string::npos) << env;
  EXPECT_NE(env.find("NO_PROXY=" + no_proxy), std::string::npos) << env;
  EXPECT_EQ(env.find("HTTP_PROXY="), std::string::npos) << env;

  // The configuration, created because there was none, from the two properties.
  const std::string config = ReadFile(home_->config());
  EXPECT_NE(config.find("\ncmp_api_url: \"" + server_->api_url() + "\"\n"), std::string::npos)
      << config;
  EXPECT_NE(config.find("\ncollector_endpoint_override: \"" + endpoint + "\"\n"), std::string::npos)
      << config;

  // The service runs and registers with the token, which the server takes only as it is.
  EXPECT_TRUE(Eventually([&] { return ServiceIs("RUNNING", "running"); }, 60s));
  ASSERT_TRUE(Eventually([&] { return fs::exists(home_->state()); }, 90s)) << AgentLog();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(home_->token()); }, 10s));
  EXPECT_EQ(json::parse(ReadFile(home_->state()), nullptr, false).value("agent_id", ""),
            "agent-0001");
  // Wine's service manager starts services without their Environment value, so the service
  // reaches the server directly there; on Windows it goes through the proxy.
  if (proxy.Requests().empty()) {
    NoteWineGap(
        "the service's Environment value reaching the service (Wine does not pass it); "
        "the proxy is checked with a console run");
  } else {
    EXPECT_NE(std::find(proxy.Requests().begin(), proxy.Requests().end(),
                        "CONNECT " + endpoint + " HTTP/1.1"),
              proxy.Requests().end());
  }

  // The token stays out of the installer's log, where Windows honours MsiHiddenProperties.
  const std::string msi_log = ReadFile(dir_ / "install-msi.log");
  if (msi_log.find(kMsiToken) != std::string::npos ||
      msi_log.find(Utf16(kMsiToken)) != std::string::npos) {
    NoteWineGap("MsiHiddenProperties: Wine's msiexec logs hidden properties; the table is checked");
  }
  EXPECT_NE(MsiTable(w.msi, "Property")
                .find("MsiHiddenProperties\tREGISTRATION_TOKEN;WriteSetup;WriteServiceEnvironment"),
            std::string::npos);
  EXPECT_NE(MsiTable(w.msi, "CustomAction").find("WriteSetup\t11265\t"), std::string::npos)
      << "the deferred action's data (the token) hidden";
  EXPECT_NE(MsiTable(w.msi, "CustomAction").find("WriteServiceEnvironment\t11265\t"),
            std::string::npos)
      << "the deferred action's data (the service's environment) hidden";

  // The Event Log source names the installed program.
  Ran source = RunWine({"reg", "query", kSourceKey, "/v", "EventMessageFile"}, dir_ / "src.log");
  EXPECT_EQ(source.status, 0) << source.output;
  EXPECT_NE(source.output.find("zelqora-agent.exe"), std::string::npos) << source.output;
  // Wine skips MsiConfigureServices and keeps no failure actions; the package holds them.
  NoteWineGap(
      "the service's recovery actions (Wine ignores MsiServiceConfig*): the tables are checked");
  EXPECT_NE(MsiTable(w.msi, "MsiServiceConfigFailureActions")
                .find("zelqora-vm-agent\t3\t60\t\t\t1[~]1[~]1\t10000[~]10000[~]10000\tAgent"),
            std::string::npos);
  EXPECT_NE(MsiTable(w.msi, "MsiServiceConfig").find("zelqora-vm-agent\t3\t4\t1\tAgent"),
            std::string::npos);
  EXPECT_NE(MsiTable(w.msi, "InstallExecuteSequence").find("MsiConfigureServices"),
            std::string::npos);

  // The administrator edits the configuration (the development server streams in plain text
  // on loopback, and faster) and restarts the service: batches arrive.
  const std::string edited =
      config +
      "insecure_dev: true\ncollect_interval: 1s\ncollectors: {cpu: false, gpu: \"false\"}\n"
      "# edited before the upgrade\n";
  home_->WriteConfig(edited);
  ASSERT_EQ(RunWine({"sc", "stop", kServiceName}, dir_ / "stop.log").status, 0);
  ASSERT_TRUE(Eventually([&] { return ServiceIs("STOPPED", "stopped"); }, 30s));
  ASSERT_EQ(RunWine({"sc", "start", kServiceName}, dir_ / "start.log").status, 0);
  ASSERT_TRUE(Eventually([&] { return server_->Batches().size() >= 2; }, 60s)) << AgentLog();

  // An administrator adds an entry of their own to the service's value by hand, beside the
  // installer's; an upgrade deletes the service, and the entry must come back on the new one.
  const std::string hand_set = "ZELQORA_HAND_SET=set by hand=[kept]";
  const std::string service_key =
      std::string(R"(HKLM\SYSTEM\CurrentControlSet\Services\)") + kServiceName;
  auto set_environment = [&](const std::string& type, const std::string& value,
                             const std::string& name) {
    return RunWine({"reg", "add", service_key, "/v", "Environment", "/t", type, "/d", value, "/f"},
                   dir_ / (name + ".log"))
        .status;
  };
  const std::string by_hand =
      "HTTPS_PROXY=" + proxy.url() + "\\0NO_PROXY=" + no_proxy + "\\0" + hand_set;
  ASSERT_EQ(set_environment("REG_MULTI_SZ", by_hand, "env-by-hand"), 0);
  const std::string env_by_hand = ServiceEnvironment(dir_ / "env-by-hand-query.log");
  ASSERT_NE(env_by_hand.find(hand_set), std::string::npos) << env_by_hand;

  // An upgrade with a value not of its form, or a service value the installer could not keep,
  // stops before the old version is removed: the old program, its service running, its
  // environment and the remembered URL stay.
  struct BadUpgrade {
    std::string property;
    std::string log_line;
    std::string environment;  // set as a REG_SZ Environment value first, when not empty
  };
  const BadUpgrade bad_upgrades[] = {
      {"NO_PROXY=host;other", "NO_PROXY \"host;other\" is not a", ""},
      {"CMP_API_URL=ftp://cmp.example.com",
       "CMP_API_URL \"ftp://cmp.example.com\" is not an http or https URL", ""},
      {"COLLECTOR_ENDPOINT_OVERRIDE=collector.example.com",
       "COLLECTOR_ENDPOINT_OVERRIDE \"collector.example.com\" is not host:port", ""},
      {"HTTPS_PROXY=" + proxy.url(),
       "service zelqora-vm-agent: its Environment value is not a list (REG_MULTI_SZ)", hand_set},
  };
  for (size_t i = 0; i < std::size(bad_upgrades); ++i) {
    const BadUpgrade& bad = bad_upgrades[i];
    SCOPED_TRACE(bad.property);
    const std::string name = "bad-upgrade-" + std::to_string(i);
    if (!bad.environment.empty()) {
      ASSERT_EQ(set_environment("REG_SZ", bad.environment, name + "-env"), 0);
    }
    Ran bad_upgrade = Msiexec({"/i", WindowsPath(w.upgrade_msi), "/qn", bad.property}, name);
    EXPECT_NE(bad_upgrade.status, 0) << bad_upgrade.output;
    EXPECT_TRUE(MsiLogHas(dir_ / (name + "-msi.log"), bad.log_line))
        << ReadFile(dir_ / (name + "-msi.log"));
    EXPECT_TRUE(fs::exists(ProgramFile()));
    EXPECT_TRUE(Eventually([&] { return ServiceIs("RUNNING", name + "-running"); }, 30s));
    Ran url = RunWine({"reg", "query", R"(HKLM\SOFTWARE\Zelqora\VM Agent)", "/v", "CmpApiUrl"},
                      dir_ / (name + "-remembered.log"));
    EXPECT_NE(url.output.find(server_->api_url()), std::string::npos) << url.output;
    if (!bad.environment.empty()) {
      ASSERT_EQ(set_environment("REG_MULTI_SZ", by_hand, name + "-env-back"), 0);
    }
    EXPECT_EQ(ServiceEnvironment(dir_ / (name + "-env.log")), env_by_hand);
  }

  // The upgrade, with a new value for one proxy: the edits, the registration, the remembered
  // URL and the other remembered proxy stay; the value given replaces the remembered one; the
  // entry set by hand is there again.
  const std::string new_proxy = "http://localhost:" + std::to_string(proxy.port());
  Ran upgrade =
      Msiexec({"/i", WindowsPath(w.upgrade_msi), "/qn", "HTTPS_PROXY=" + new_proxy}, "upgrade");
  ASSERT_EQ(upgrade.status, 0) << upgrade.output << ReadFile(dir_ / "upgrade-msi.log");
  const std::string upgraded_env = ServiceEnvironment(dir_ / "env-upgraded.log");
  EXPECT_NE(upgraded_env.find("HTTPS_PROXY=" + new_proxy), std::string::npos) << upgraded_env;
  EXPECT_EQ(upgraded_env.find("HTTPS_PROXY=" + proxy.url()), std::string::npos) << upgraded_env;
  EXPECT_NE(upgraded_env.find("NO_PROXY=" + no_proxy), std::string::npos) << upgraded_env;
  EXPECT_EQ(upgraded_env.find("HTTP_PROXY="), std::string::npos) << upgraded_env;
  EXPECT_NE(upgraded_env.find(hand_set), std::string::npos) << upgraded_env;
  EXPECT_TRUE(MsiLogHas(dir_ / "upgrade-msi.log", "3 entries of the existing value to keep"))
      << ReadFile(dir_ / "upgrade-msi.log");
  EXPECT_EQ(ReadFile(home_->config()), edited);
  EXPECT_EQ(json::parse(ReadFile(home_->state()), nullptr, false).value("agent_id", ""),
            "agent-0001");
  Ran remembered = RunWine({"reg", "query", R"(HKLM\SOFTWARE\Zelqora\VM Agent)", "/v", "CmpApiUrl"},
                           dir_ / "remembered.log");
  EXPECT_NE(remembered.output.find(server_->api_url()), std::string::npos) << remembered.output;
  EXPECT_TRUE(Eventually([&] { return ServiceIs("RUNNING", "upgraded"); }, 60s));
  const size_t before = server_->Batches().size();
  EXPECT_TRUE(Eventually([&] { return server_->Batches().size() >= before + 2; }, 60s))
      << AgentLog();
  EXPECT_EQ(Count(AgentLog(), "bootstrap: registered as"), 1u) << AgentLog();

  // Uninstall: the service, the program and the source go; the data root stays.
  Ran remove = Msiexec({"/x", WindowsPath(w.upgrade_msi), "/qn"}, "uninstall");
  ASSERT_EQ(remove.status, 0) << remove.output << ReadFile(dir_ / "uninstall-msi.log");
  EXPECT_TRUE(Eventually([&] { return !QueryService(dir_ / "gone.log"); }, 30s));
  EXPECT_FALSE(fs::exists(ProgramFile()));
  EXPECT_NE(RunWine({"reg", "query", kSourceKey}, dir_ / "src-gone.log").status, 0);
  EXPECT_EQ(ReadFile(home_->config()), edited);
  EXPECT_TRUE(fs::exists(home_->state()));
  EXPECT_NE(AgentLog().find("zelqora-agent stopped"), std::string::npos);
}

// Before the install, a local user made the data root, open to everyone, with a configuration
// of their own: the control plane a listener of theirs, the token file any file they want read
// and deleted. The installer sets that root aside and writes the administrator's settings into
// a new one, which the service then uses.
TEST_F(WineMsi, InstallOverARootAUserMadeSetsItAside) {
  const auto& w = WineSetup::Get();
  const std::string planted =
      "cmp_api_url: \"http://127.0.0.1:9/theirs\"\nrefresh_token_file: \"C:\\\\victim.txt\"\n";
  home_->WriteConfig(planted);
  // Wine reports the access list from the Unix mode: an entry for Everyone, as a folder made by
  // a user under ProgramData has one for the machine's users.
  fs::permissions(home_->data(), fs::perms::all);
  fs::permissions(home_->config(), fs::perms::all);
  const std::string endpoint = "127.0.0.1:" + std::to_string(server_->grpc_port);
  Ran install = Msiexec(
      {"/i", WindowsPath(w.msi), "/qn", "CMP_API_URL=" + server_->api_url(),
       "COLLECTOR_ENDPOINT_OVERRIDE=" + endpoint, std::string("REGISTRATION_TOKEN=") + kMsiToken},
      "install");
  ASSERT_EQ(install.status, 0) << install.output << ReadFile(dir_ / "install-msi.log");

  // The old root, with what the user put in it, beside the new one for an administrator to see.
  std::vector<fs::path> asides;
  for (const auto& e : fs::directory_iterator(home_->root())) {
    if (e.path().filename().string().rfind("Zelqora.untrusted-", 0) == 0)
      asides.push_back(e.path());
  }
  ASSERT_EQ(asides.size(), 1u) << ReadFile(dir_ / "install-msi.log");
  EXPECT_EQ(ReadFile(asides[0] / "vm-agent.yaml"), planted);
  const std::string msi_log = ReadFile(dir_ / "install-msi.log");
  EXPECT_TRUE(msi_log.find("set aside as") != std::string::npos ||
              msi_log.find(Utf16("set aside as")) != std::string::npos);

  // The new root holds the administrator's properties, and the service registers with them.
  const std::string config = ReadFile(home_->config());
  EXPECT_NE(config.find("\ncmp_api_url: \"" + server_->api_url() + "\"\n"), std::string::npos)
      << config;
  EXPECT_EQ(config.find("theirs"), std::string::npos) << config;
  ASSERT_TRUE(Eventually([&] { return fs::exists(home_->state()); }, 90s)) << AgentLog();
  EXPECT_EQ(json::parse(ReadFile(home_->state()), nullptr, false).value("agent_id", ""),
            "agent-0001");
  // The service found the new root to be the agent's: nothing more was set aside.
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(home_->root())) {
    n += e.path().filename().string().rfind("Zelqora.untrusted-", 0) == 0;
  }
  EXPECT_EQ(n, 1u) << AgentLog();
  EXPECT_EQ(AgentLog().find("was not the agent's"), std::string::npos) << AgentLog();
  Remove("after");
}

}  // namespace
}  // namespace zelqora::wine

namespace {

// One Wine server (and with it services.exe) for the whole run, stopped at the end so that
// nothing of Wine outlives the tests.
class WineServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (zelqora::wine::WineSetup::Get().missing.empty()) zelqora::wine::StartWineServer();
  }
  void TearDown() override { zelqora::wine::StopWineServer(); }
};

}  // namespace

int main(int argc, char** argv) {
  // Wine keeps no access list for a file it was not given one for and reports one made from the
  // Unix mode, with an entry for Everyone where others may read. The agent takes such a data root
  // for someone else's and sets it aside; owner-only modes make Wine report what Windows gives
  // the files of the agent's own root. A test that wants a root open to others sets its mode.
  ::umask(077);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WineServerEnvironment);
  return RUN_ALL_TESTS();
}
