#pragma once
// An HTTP proxy on loopback, the way a corporate one looks to the agent: CONNECT tunnels (gRPC,
// libcurl for https) and absolute-form requests (libcurl for plain http), each passed on to a
// loopback target only. It records every request line it was asked for, and stops by itself
// when it goes out of scope.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zelqora::e2e {

class LoopbackProxy {
 public:
  LoopbackProxy();   // listening on 127.0.0.1 at a port of the system's choosing
  ~LoopbackProxy();  // stops accepting, ends every connection and waits for them
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines, in order: "CONNECT 127.0.0.1:5000 HTTP/1.1",
  // "POST http://127.0.0.1:6000/api/v1/agent/register HTTP/1.1", ...
  std::vector<std::string> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int client);
  // Copies bytes both ways until both sides have finished or the proxy stops.
  void Pipe(int a, int b);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable base::Mutex mu_;
  std::vector<std::string> requests_ ABSL_GUARDED_BY(mu_);
  std::vector<int> open_fds_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace zelqora::e2e
