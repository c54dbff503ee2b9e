// The service body and its status reports; plain threads and a queue, so it runs and is tested
// on every platform. service_windows.cpp connects it to the Service Control Manager.
#include <thread>

#include "winsvc/winsvc.h"

namespace zelqora::winsvc {

void RequestQueue::Push(ChangeRequest r) {
  {
    base::MutexLock lock(mu_);
    q_.push_back(r);
  }
  cv_.NotifyAll();
}

void RequestQueue::Wake() {
  {
    base::MutexLock lock(mu_);
    woken_ = true;
  }
  cv_.NotifyAll();
}

std::optional<ChangeRequest> RequestQueue::Next() {
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&] {
    mu_.AssertHeld();
    return !q_.empty() || woken_;
  });
  if (q_.empty()) return std::nullopt;
  ChangeRequest r = q_.front();
  q_.pop_front();
  return r;
}

Status StartingStatus() { return Status{kStateStartPending}; }

Status RunningStatus() { return Status{kStateRunning, kAcceptStop | kAcceptShutdown}; }

Status StoppingStatus() { return Status{kStateStopPending}; }

Status StoppedStatus(bool service_specific, uint32_t code) {
  Status s{kStateStopped};
  if (code == 0) return s;
  if (service_specific) {
    s.win32_exit_code = kErrorServiceSpecificError;
    s.service_specific_exit_code = code;
  } else {
    s.win32_exit_code = code;
  }
  return s;
}

std::pair<bool, uint32_t> Handler::Execute(const std::vector<std::string>& /*args*/,
                                           RequestQueue& requests,
                                           const std::function<void(const Status&)>& changes) {
  changes(StartingStatus());
  // A root of its own: nothing outside the service's stop control can end the agent.
  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  // The one-slot result: written once by the run task before it wakes the queue, read here
  // only after the wake (the queue's lock orders the two).
  base::Error result;
  std::thread runner([&, stop = stop] {
    result = run(stop);
    requests.Wake();
  });
  changes(RunningStatus());
  while (true) {
    std::optional<ChangeRequest> req = requests.Next();
    if (!req) {
      // The run function returned by itself.
      runner.join();
      cancel();
      changes(StoppingStatus());
      if (result && !result.Is(base::ErrCanceled())) return {true, 1};
      return {false, 0};
    }
    switch (req->cmd) {
      case kControlInterrogate:
        changes(req->current_status);
        break;
      case kControlStop:
      case kControlShutdown:
        changes(StoppingStatus());
        cancel();
        runner.join();  // the result is discarded: a requested stop always ends with 0
        return {false, 0};
      default:
        break;
    }
  }
}

}  // namespace zelqora::winsvc
