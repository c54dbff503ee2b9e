#pragma once
// Runs the built zelqora-agent and zelqora-devserver as processes on loopback, each test in a
// data root of its own, and reads what they leave behind: log output, the batches the server
// wrote as JSON lines, the state file and the write-ahead log.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqora::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A child process with its standard output and error captured in one file.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env, fs::path output);
  ~Process();  // kills the child if it still runs

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The exit status, or -1 when it ended on a signal, or nullopt while it runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Output() const;
  // Waits until the output has a line containing `text`, at most `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 20s,
                     int count = 1);

 private:
  pid_t pid_ = -1;
  fs::path output_;
  std::optional<int> status_;
};

// `ascii` as PowerShell 5.1 writes it with ">" or Out-File: UTF-16LE after a byte-order mark,
// with CRLF.
std::string PowerShellFile(const std::string& ascii);

// Polls `pred` until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s);

// A free TCP port on 127.0.0.1 (bound once and released).
int FreePort();

class DevServer {
 public:
  // Starts zelqora-devserver with one accepted registration token and a JSON-lines output.
  DevServer(const fs::path& dir, const std::string& token, std::vector<std::string> extra = {});
  int grpc_port = 0, http_port = 0, admin_port = 0;
  std::string api_url() const { return "http://127.0.0.1:" + std::to_string(http_port); }
  // POSTs a JSON body to the admin endpoint and returns the answer.
  json Admin(const std::string& path, const json& body);
  json State();
  // Every batch received so far.
  std::vector<json> Batches() const;
  Process& process() { return *proc_; }

 private:
  fs::path jsonl_;
  std::unique_ptr<Process> proc_;
};

// One agent installation: a data root with its configuration, state, token and log.
class AgentHome {
 public:
  explicit AgentHome(const fs::path& dir);
  fs::path root() const { return root_; }
  fs::path data() const { return root_ / "Zelqora"; }
  fs::path config() const { return data() / "vm-agent.yaml"; }
  fs::path state() const { return data() / "state.json"; }
  fs::path token() const { return data() / "token"; }
  fs::path wal() const { return data() / "wal" / "metrics.wal"; }
  void WriteConfig(const std::string& yaml);
  void WriteToken(const std::string& token);
  // The token file with exactly these bytes, replaced at once.
  void WriteTokenFile(const std::string& bytes);
  // Starts the agent with this home's configuration (console run), with `env` added to the
  // environment.
  std::unique_ptr<Process> Start(const std::string& name, std::vector<std::string> extra = {},
                                 std::map<std::string, std::string> env = {});
  // The records of the write-ahead log file.
  std::vector<std::string> WALRecords() const;

 private:
  fs::path token_tmp() const { return data() / ".token.tmp"; }
  fs::path root_;
};

// The usual configuration against a development server: loopback plaintext, a 1-second interval
// and no CPU collector (its 1-second window would stretch every cycle).
std::string AgentConfig(const DevServer& server, const std::string& extra = "");

// A fresh empty folder for one test.
fs::path TestDir();

// SIGINT (Ctrl+C): the agent stops within `within` with status 0 and logs no failure.
void ExpectQuietStop(Process& agent, std::chrono::milliseconds within);

// What the machine itself reports, to compare with the agent's figures: the memory total and the
// network interfaces other than loopback.
uint64_t MemTotalBytes();
std::set<std::string> NonLoopbackInterfaces();

// The time stamps of the stream client's own records in a write-ahead log, and of the batches a
// server received.
std::vector<int64_t> BufferedBatchTimes(const AgentHome& home);
std::set<int64_t> ReceivedBatchTimes(const DevServer& server);

}  // namespace zelqora::e2e
