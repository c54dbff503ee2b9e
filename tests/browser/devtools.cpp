/*
 * Runs a Chromium child process and talks to it over two pipes. Start forks the browser and keeps
 * the parent's pipe ends; the destructor ends the process and closes them. Call is the one path
 * for commands that need an answer: it numbers the message, has Send write it, then takes messages
 * from Receive until one carries that number, and the page operations are built on it. Other
 * messages read during that wait are dropped, so events cannot be collected later. The id counter
 * and the read buffer have no lock, so one thread at a time may use a Browser.
 */
#include "tests/browser/devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace zelqora::browser {

// The first match in PATH order wins. An unset PATH reads as no directories, and empty entries are
// skipped.
std::optional<fs::path> FindChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path p = fs::path(dir) / "chromium";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::unique_ptr<Browser> Browser::Start(const fs::path& chromium, const fs::path& dir) {
  fs::path profile = dir / "chromium-profile";
  fs::remove_all(profile);
  fs::create_directories(profile);
  std::vector<std::string> argv{
      chromium.string(), "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      // Containers give /dev/shm a few MiB; the renderer would crash.
      "--disable-dev-shm-usage", "--remote-debugging-pipe", "--user-data-dir=" + profile.string()};
  // Chromium's sandbox refuses to run as root; as anyone else it stays on.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back("about:blank");
  // These pointers refer into the strings of argv, which must not change until execve. The array
  // is built before the fork because the child of a threaded process should not allocate.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  // Made before anything can fail: with pid_ and both descriptors still -1, an early return
  // destroys it without killing or closing anything.
  std::unique_ptr<Browser> b(new Browser());
  b->log_ = dir / "chromium.log";
  // The parent writes to to[1] and reads from from[0]. Close-on-exec keeps those two out of the
  // browser, and the parent closes the other two after the fork; while it held from[1], a read
  // would never report that the browser has gone.
  int to[2], from[2];
  if (::pipe2(to, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(from, O_CLOEXEC) != 0) {
    ::close(to[0]);
    ::close(to[1]);
    return nullptr;
  }
  int out = ::open(b->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl took effect sends no death signal; the changed parent
    // pid reveals it.
    if (::getppid() != parent) ::_exit(127);
    // Out of the way of 3 and 4 first, whatever numbers the pipes got.
    int r = ::fcntl(to[0], F_DUPFD, 10), w = ::fcntl(from[1], F_DUPFD, 10);
    // dup2 clears close-on-exec, so 0 to 4 survive the execve. Had from[1] been number 3, putting
    // the command pipe on 3 would have overwritten it, hence the copies from 10 up.
    if (out < 0 || in < 0 || r < 0 || w < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(out, 2) < 0 || ::dup2(r, 3) < 0 || ::dup2(w, 4) < 0) {
      ::_exit(127);
    }
    ::execve(cargv[0], cargv.data(), environ);
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  if (out >= 0) ::close(out);
  if (in >= 0) ::close(in);
  if (pid < 0) {
    ::close(to[1]);
    ::close(from[0]);
    return nullptr;
  }
  b->pid_ = pid;
  b->to_ = to[1];
  b->from_ = from[0];
  // Ready once it answers.
  if (b->Call("Browser.getVersion", json::object(), "", std::chrono::seconds(30)).is_null()) {
    // Destroying b here also ends the child and closes the pipes.
    return nullptr;
  }
  return b;
}

Browser::~Browser() {
  if (pid_ > 0) {
    // A clean close first, so that the profile is not left locked; then no mercy.
    json close{{"id", next_id_++}, {"method", "Browser.close"}};
    Send(close);
    // Waits up to 50 times 100 ms, about 5 s. Once the child is reaped, pid_ becomes -1 so that
    // the kill below cannot hit a reused pid.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
}

bool Browser::Send(const json& message) {
  std::string text = message.dump();
  text.push_back('\0');
  size_t done = 0;
  // A pipe may take only part of a long message, so the rest is written in further rounds. The
  // JSON text holds no NUL of its own, since dump escapes control characters.
  while (done < text.size()) {
    ssize_t n = ::write(to_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<json> Browser::Receive(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // One read may bring several messages or part of one. Whole ones are served from the buffer
    // first, even past the deadline; a partial one stays for the next call.
    if (size_t end = pending_.find('\0'); end != std::string::npos) {
      // Text that does not parse gives a discarded value instead of an exception, and Call skips
      // it as a non-object.
      json j = json::parse(pending_.substr(0, end), nullptr, false);
      pending_.erase(0, end + 1);
      return j;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(from_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the browser went away
    pending_.append(buf, static_cast<size_t>(n));
  }
}

json Browser::Call(const std::string& method, const json& params, const std::string& session,
                   std::chrono::milliseconds timeout) {
  int id = next_id_++;
  json message{{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  if (!Send(message)) {
    ADD_FAILURE() << method << ": cannot write to the browser\n" << Log();
    return nullptr;
  }
  // Fixed once, so a steady flow of events cannot prolong the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (auto answer = Receive(deadline)) {
    // Skips events, which have no id, and late answers: if command 7 timed out, its answer may
    // arrive while 8 is waiting.
    if (!answer->is_object() || !answer->contains("id") || (*answer)["id"] != id) continue;
    if (answer->contains("error")) {
      ADD_FAILURE() << method << ": " << (*answer)["error"].dump();
      return nullptr;
    }
    // A missing result becomes an empty object, so that callers can take null as failure.
    return answer->value("result", json::object());
  }
  ADD_FAILURE() << method << ": no answer within " << timeout.count() << " ms\n" << Log();
  return nullptr;
}

// The tab starts blank so that the viewport is set before the page first lays out. Nothing here
// waits for the load to finish, so callers poll the page. An empty string means that no session
// was obtained.
std::string Browser::OpenPage(const std::string& url, int width, int height) {
  json target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (target.is_null()) return "";
  json attached =
      Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}});
  if (attached.is_null()) return "";
  std::string session = attached["sessionId"];
  Resize(session, width, height, false);
  Call("Page.enable", json::object(), session);
  Call("Page.navigate", {{"url", url}}, session);
  return session;
}

void Browser::Resize(const std::string& session, int width, int height, bool mobile) {
  Call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", mobile}},
       session);
}

// Null can mean a failed call, a script exception, or an expression that is itself null or
// undefined; only the first two fail the test.
json Browser::Evaluate(const std::string& session, const std::string& expression) {
  json r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session);
  if (r.is_null()) return nullptr;
  if (r.contains("exceptionDetails")) {
    ADD_FAILURE() << "in the page: " << r["exceptionDetails"].dump();
    return nullptr;
  }
  return r["result"].value("value", json());
}

bool Browser::Click(const std::string& session, const std::string& selector) {
  // Dumping the selector as JSON yields a quoted script literal, so quotes inside it are escaped.
  // The box is measured after scrolling because mouse events use viewport coordinates: x 100 with
  // width 40 is clicked at 120.
  json at = Evaluate(session, "(() => { const e = document.querySelector(" + json(selector).dump() +
                                  "); if (!e) return null; e.scrollIntoView({block: 'center'});"
                                  " const r = e.getBoundingClientRect();"
                                  " return {x: r.x + r.width / 2, y: r.y + r.height / 2}; })()");
  // A selector that matches nothing returns false without failing the test, so the caller must
  // check.
  if (!at.is_object()) return false;
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    json r = Call(
        "Input.dispatchMouseEvent",
        {{"type", type}, {"x", at["x"]}, {"y", at["y"]}, {"button", "left"}, {"clickCount", 1}},
        session);
    if (r.is_null()) return false;
  }
  return true;
}

bool Browser::Screenshot(const std::string& session, const fs::path& path) {
  json shot = Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}},
                   session, std::chrono::seconds(30));
  if (shot.is_null() || !shot.contains("data")) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << DecodeBase64(shot["data"].get<std::string>());
  return static_cast<bool>(out);
}

std::string Browser::Log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Collects 6 bits per character and emits a byte whenever 8 are there. For "TQ==", T is 19 and Q
// is 16: acc is 1232 with 12 bits, 1232 >> 4 is 77, "M", and the 4 bits left over are dropped.
std::string DecodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;  // padding and line breaks
    // Bits already emitted stay in acc and drop off the top as it shifts; the mask below hides
    // them.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace zelqora::browser
