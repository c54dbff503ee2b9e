#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include "base/eventually_test_util.h"
#include "transport/pb.h"

extern char** environ;

namespace zelqora::e2e {

namespace {
// A file that cannot be opened reads as an empty string, so pollers may start before it exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

// Must run inside a test, as current_test_info() is null elsewhere. A second call in the same test
// wipes what the first one's folder held.
fs::path TestDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path d = fs::temp_directory_path() / ("zelqora-e2e-" + std::to_string(getpid()) + "-" +
                                            info->test_suite_name() + "-" + info->name());
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return base::Eventually(pred, timeout, 20ms);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port lets the kernel pick a port at bind; getsockname then reads the choice
  // back in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 fs::path output)
    : output_(std::move(output)) {
  // Keyed by name, so an entry in `env` replaces the inherited one instead of appearing twice.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : all) envs.push_back(k + "=" + v);
  // These pointers borrow from argv and envs, which must stay unchanged until the fork. Building
  // them here keeps allocation out of the child.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // fork and exec rather than posix_spawn, so the child can ask to be killed when this test
  // process dies: an aborted test must not leave agents or servers running behind it. Only
  // async-signal-safe calls run between fork and exec.
  int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Read before the fork: if the parent dies before prctl runs, no death signal comes, and only a
  // changed getppid() shows it.
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    if (out < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(127);
    }
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  // Saves errno before close can overwrite it. Only a failed fork shows here; a failed exec
  // surfaces later as exit status 127 from Wait.
  int rc = pid_ < 0 ? errno : 0;
  if (out >= 0) ::close(out);
  if (in >= 0) ::close(in);
  if (rc != 0) pid_ = -1;
  EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(5s);
  }
}

void Process::Signal(int sig) {
  // Once status_ is set the child has been reaped and the kernel may reuse its pid. A pid of -1
  // would signal every process the user may reach.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// The waitpid call that succeeds also reaps the child, so its status is kept for later calls.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return status_;
    }
    // Checked after waitpid, so a zero timeout, as Running uses, still looks once.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::Running() { return !Wait(0ms).has_value(); }

std::string Process::Output() const { return ReadAll(output_); }

// Counts from the start of the log, not from the call: to await a second occurrence, pass a count
// of 2.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout, int count) {
  return Eventually(
      [&] {
        std::string out = Output();
        int n = 0;
        for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + 1)) {
          ++n;
        }
        return n >= count;
      },
      timeout);
}

DevServer::DevServer(const fs::path& dir, const std::string& token,
                     std::vector<std::string> extra) {
  grpc_port = FreePort();
  http_port = FreePort();
  admin_port = FreePort();
  jsonl_ = dir / "batches.jsonl";
  std::vector<std::string> argv{ZELQORA_DEVSERVER_BIN,
                                "--grpc-listen",
                                "127.0.0.1:" + std::to_string(grpc_port),
                                "--http-listen",
                                "127.0.0.1:" + std::to_string(http_port),
                                "--admin-listen",
                                "127.0.0.1:" + std::to_string(admin_port),
                                "--token",
                                token,
                                "--jsonl",
                                jsonl_.string(),
                                "--old-after",
                                "1s"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc_ =
      std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir / "devserver.log");
  // Any HTTP answer counts as up, whatever its status; a refused connection is retried.
  bool up = Eventually([&] {
    httplib::Client c("127.0.0.1", admin_port);
    return static_cast<bool>(c.Get("/admin/state"));
  });
  EXPECT_TRUE(up) << proc_->Output();
}

json DevServer::Admin(const std::string& path, const json& body) {
  httplib::Client c("127.0.0.1", admin_port);
  auto r = c.Post(path.c_str(), body.dump(), "application/json");
  EXPECT_TRUE(r) << "admin call " << path << " failed";
  if (!r) return json();
  EXPECT_EQ(r->status, 200) << r->body;
  return json::parse(r->body, nullptr, false);
}

// Unlike Admin, reports no test failure when the server is silent, so it can be polled; the result
// is then a null value.
json DevServer::State() {
  httplib::Client c("127.0.0.1", admin_port);
  auto r = c.Get("/admin/state");
  if (!r) return json();
  return json::parse(r->body, nullptr, false);
}

std::vector<json> DevServer::Batches() const {
  std::vector<json> out;
  std::istringstream in(ReadAll(jsonl_));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    // A line caught half written does not parse and is skipped; a later call reads it whole.
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

AgentHome::AgentHome(const fs::path& dir) : root_(dir / "root") { fs::create_directories(data()); }

void AgentHome::WriteConfig(const std::string& yaml) { std::ofstream(config()) << yaml; }

std::string PowerShellFile(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii + "\r\n") out += std::string{c, '\0'};
  return out;
}

void AgentHome::WriteToken(const std::string& token) { WriteTokenFile(token + "\n"); }

void AgentHome::WriteTokenFile(const std::string& bytes) {
  std::ofstream(token_tmp(), std::ios::binary) << bytes;
  fs::rename(token_tmp(), this->token());
}

std::unique_ptr<Process> AgentHome::Start(const std::string& name, std::vector<std::string> extra,
                                          std::map<std::string, std::string> env) {
  std::vector<std::string> argv{ZELQORA_AGENT_BIN, "--config", config().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  env["ProgramData"] = root_.string();
  return std::make_unique<Process>(argv, std::move(env), root_.parent_path() / (name + ".log"));
}

std::vector<std::string> AgentHome::WALRecords() const {
  std::string data = ReadAll(wal());
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos + 4 <= data.size()) {
    // Each record is a 4-byte big-endian length and its payload: 00 00 01 02 means 258 bytes. The
    // uint8_t casts stop bytes above 127 from sign-extending.
    uint32_t n = (uint32_t(uint8_t(data[pos])) << 24) | (uint32_t(uint8_t(data[pos + 1])) << 16) |
                 (uint32_t(uint8_t(data[pos + 2])) << 8) | uint32_t(uint8_t(data[pos + 3]));
    // A last record cut short ends the scan; the whole ones before it are returned.
    if (pos + 4 + n > data.size()) break;
    out.push_back(data.substr(pos + 4, n));
    pos += 4 + n;
  }
  return out;
}

// `extra` follows the collectors block: lines indented by two spaces extend that block, unindented
// ones start new top-level keys.
std::string AgentConfig(const DevServer& server, const std::string& extra) {
  return "cmp_api_url: " + server.api_url() +
         "\ninsecure_dev: true\ncollect_interval: 1s\ncollectors:\n  cpu: false\n  gpu: "
         "\"false\"\n" +
         extra;
}

void ExpectQuietStop(Process& agent, std::chrono::milliseconds within) {
  agent.Signal(SIGINT);
  auto status = agent.Wait(within);
  // ASSERT returns on a timeout, so the empty status is never dereferenced below.
  ASSERT_TRUE(status.has_value()) << agent.Output();
  EXPECT_EQ(*status, 0) << agent.Output();
  EXPECT_EQ(agent.Output().find("failed:"), std::string::npos) << agent.Output();
}

// Relies on MemTotal being the first line, given in units of 1024 bytes: 2048 there returns
// 2097152.
uint64_t MemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  in >> key >> kb;
  return kb * 1024;
}

std::set<std::string> NonLoopbackInterfaces() {
  std::ifstream in("/proc/net/dev");
  std::set<std::string> out;
  std::string line;
  // Two header lines come before the interfaces.
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") out.insert(name);
  }
  return out;
}

std::vector<int64_t> BufferedBatchTimes(const AgentHome& home) {
  std::vector<int64_t> out;
  for (const auto& rec : home.WALRecords()) {
    transport::pb::MetricsBatch b;
    // Records starting with '[' are passed over before the protobuf parser sees them. Log order
    // and repeated stamps are kept.
    if (!rec.empty() && rec[0] != '[' && b.ParseFromString(rec)) out.push_back(b.timestamp_ms());
  }
  return out;
}

std::set<int64_t> ReceivedBatchTimes(const DevServer& server) {
  std::set<int64_t> out;
  for (const auto& b : server.Batches()) {
    // Protobuf's JSON form writes 64-bit integers as strings, hence stoll. The set folds a batch
    // received twice into one entry.
    if (b.contains("timestamp_ms")) out.insert(std::stoll(b["timestamp_ms"].get<std::string>()));
  }
  return out;
}

}  // namespace zelqora::e2e
