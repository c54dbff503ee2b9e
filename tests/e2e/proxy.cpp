/*
 * An acceptor thread takes connections and gives each a worker thread, which reads one request
 * head, records its first line, connects to the loopback target and relays bytes until both ends
 * finish or the proxy stops. The acceptor, the workers and the destructor share the request,
 * socket and thread lists under mu_. The destructor depends on its order: raise the flag, wake and
 * join the acceptor so that no new worker can appear, shut down the client sockets, then join the
 * workers.
 */
#include "tests/e2e/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include <gtest/gtest.h>

namespace zelqora::e2e {

namespace {

// Reading stops once this many bytes hold no blank line, and the connection is closed without an
// answer.
constexpr size_t kMaxHead = 64 * 1024;

// send may take only part of the data, so the remainder is offered again. MSG_NOSIGNAL turns a
// vanished peer into a false return instead of a SIGPIPE, which would by default end the test
// process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A connection to `authority` ("127.0.0.1:port" or "localhost:port"); -1 for anything else.
int ConnectLoopback(std::string_view authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return -1;
  const std::string_view host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return -1;
  int port = 0;
  const std::string_view p = authority.substr(colon + 1);
  // The number must fill the whole text: "80x" stops at the x, an empty port is an error, and
  // 70000 parses but fails the range check.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// `prefix` must be lower case already, as only `s` is folded.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

LoopbackProxy::LoopbackProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the system choose, and getsockname reads the choice back. On failure
  // port_ stays 0 and no acceptor starts.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "the test proxy cannot listen: " << errno;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackProxy::~LoopbackProxy() {
  stopping_ = true;
  // Wakes an acceptor blocked in accept4. The descriptor is closed only after the join, so its
  // number cannot be reused under that thread.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    base::MutexLock lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Joined outside the lock, because each worker needs mu_ to finish.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::vector<std::string> LoopbackProxy::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

void LoopbackProxy::AcceptLoop() {
  while (!stopping_) {
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;  // shut down
    }
    base::MutexLock lock(mu_);
    if (stopping_) {
      ::close(client);
      return;
    }
    open_fds_.push_back(client);
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

void LoopbackProxy::Serve(int client) {
  std::string head;
  char buf[16384];
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos && head.size() < kMaxHead) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  int upstream = -1;
  if (end != std::string::npos) {
    // Bytes that arrived along with the head, such as the start of a body, must be forwarded
    // before relaying begins.
    std::string rest = head.substr(end + 4);
    head.resize(end + 2);  // each header line with its CRLF
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      base::MutexLock lock(mu_);
      requests_.push_back(line);
    }
    // With fewer than two spaces sp1 equals sp2, so the target stays empty and the request gets
    // the 403.
    const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    const std::string method = line.substr(0, sp1);
    const std::string target = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
    const std::string version = sp1 < sp2 ? line.substr(sp2 + 1) : std::string();
    if (method == "CONNECT") {
      upstream = ConnectLoopback(target);
      if (upstream >= 0 && SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
          SendAll(upstream, rest)) {
        Pipe(client, upstream);
      }
    } else if (target.starts_with("http://")) {
      const std::string after = target.substr(7);
      const size_t slash = after.find('/');
      const std::string authority = after.substr(0, slash);
      const std::string path = slash == std::string::npos ? "/" : after.substr(slash);
      upstream = ConnectLoopback(authority);
      // One request per connection: the server closes after its answer, so a client that
      // reuses the connection to the proxy opens a new one for its next request.
      std::string out = method + " " + path + " " + version + "\r\n";
      for (size_t at = head.find("\r\n") + 2; at < head.size();) {
        const size_t eol = head.find("\r\n", at);
        const std::string_view h = std::string_view(head).substr(at, eol - at);
        if (!StartsWithNoCase(h, "proxy-connection:") && !StartsWithNoCase(h, "connection:")) {
          out.append(h).append("\r\n");
        }
        at = eol + 2;
      }
      out += "Connection: close\r\n\r\n";
      if (upstream >= 0 && SendAll(upstream, out) && SendAll(upstream, rest)) {
        Pipe(client, upstream);
      }
    }
    // Once an upstream connection exists, a failed send just closes both sockets.
    if (upstream < 0) SendAll(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  }
  // Removing and closing under one lock keeps the destructor from shutting down a number already
  // reused for another socket.
  base::MutexLock lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), client), open_fds_.end());
  ::close(client);
  if (upstream >= 0) ::close(upstream);
}

// Each direction ends separately, so a client that has finished sending still receives its answer.
// A failed send ends both.
void LoopbackProxy::Pipe(int a, int b) {
  bool a_open = true, b_open = true;  // whether each side may still send
  char buf[16384];
  while ((a_open || b_open) && !stopping_) {
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                     {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    // The 200 ms limit lets a silent connection notice stopping_.
    int r = ::poll(fds, 2, 200);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n > 0) {
        if (!SendAll(to, std::string_view(buf, static_cast<size_t>(n)))) return;
      } else if (n == 0 || errno != EINTR) {
        // This side is done: pass the end on.
        ::shutdown(to, SHUT_WR);
        (i == 0 ? a_open : b_open) = false;
      }
    }
  }
}

}  // namespace zelqora::e2e
