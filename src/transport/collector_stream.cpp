#include "transport/collector_stream.h"

#include "base/context.h"

namespace zelqora::transport {

namespace {

// Cancels a call when the deadline passes while its write is still in flight. The flag keeps a
// deadline that fires just after the write finished from killing a healthy stream.
struct WriteGuard {
  base::Mutex mu;
  bool writing ABSL_GUARDED_BY(mu) = true;
};

}  // namespace

bool CollectorStream::Turn::Take(std::optional<base::MonoTime> deadline, Who who) {
  base::MutexLock lock(mu_);
  const bool live = who == Who::kLive;
  auto free = [&] {
    mu_.AssertHeld();
    return !taken_ && (live || live_waiting_ == 0);
  };
  if (live) ++live_waiting_;
  bool got = true;
  if (deadline) {
    got = free_.WaitUntil(lock, *deadline, free);
  } else {
    free_.Wait(lock, free);
  }
  if (live) --live_waiting_;
  if (!got) {
    // A replay that waited for this send may go on.
    free_.NotifyAll();
    return false;
  }
  taken_ = true;
  return true;
}

void CollectorStream::Turn::Give() {
  {
    base::MutexLock lock(mu_);
    taken_ = false;
  }
  free_.NotifyAll();
}

CollectorStream::Wrote CollectorStream::Write(const pb::MetricsBatch& batch,
                                              std::optional<base::MonoTime> deadline, Who who,
                                              const std::function<void()>& started) {
  if (!turn_.Take(deadline, who)) return Wrote::kNoTurn;
  if (half_closed()) {
    turn_.Give();
    return Wrote::kHalfClosed;
  }
  std::shared_ptr<WriteGuard> guard;
  // Kept for the write: the deadline's timer lives as long as its context.
  std::optional<base::Context> timer;
  base::CancelFunc end_timer;
  if (deadline) {
    guard = std::make_shared<WriteGuard>();
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), *deadline);
    timer = ctx;
    end_timer = cancel;
    // Runs at the deadline, or when the timer is ended below once the write returned: only a
    // write still in flight (which keeps the call alive) is cancelled.
    timer->OnDone([guard, io = io_.get()] {
      base::MutexLock lock(guard->mu);
      if (guard->writing) io->TryCancel();
    });
  }
  started();
  const bool ok = io_->Write(batch);
  if (guard) {
    {
      base::MutexLock lock(guard->mu);
      guard->writing = false;
    }
    end_timer();
  }
  turn_.Give();
  return ok ? Wrote::kWritten : Wrote::kFailed;
}

void CollectorStream::Stop(base::MonoTime deadline) {
  // The half-close is a write of its own: it waits for the write in flight.
  if (turn_.Take(deadline, Who::kLive)) {
    bool first;
    {
      base::MutexLock lock(mu_);
      first = !half_closed_;
      half_closed_ = true;
    }
    if (first) io_->WritesDone();
    turn_.Give();
  }
  bool ended;
  {
    base::MutexLock lock(mu_);
    ended = changed_.WaitUntil(lock, deadline, [&] {
      mu_.AssertHeld();
      return end_.has_value();
    });
  }
  if (!ended) Cancel(true);
}

void CollectorStream::Cancel(bool by_stop) {
  {
    base::MutexLock lock(mu_);
    if (by_stop && !end_) cancelled_by_stop_ = true;
  }
  io_->TryCancel();
}

void CollectorStream::Finished(grpc::Status status) {
  {
    base::MutexLock lock(mu_);
    end_ = std::move(status);
  }
  changed_.NotifyAll();
}

void CollectorStream::Poke() {
  {
    base::MutexLock lock(mu_);
    poked_ = true;
  }
  changed_.NotifyAll();
}

bool CollectorStream::WaitEnd(std::optional<base::Duration> limit) {
  base::MutexLock lock(mu_);
  auto woken = [&] {
    mu_.AssertHeld();
    return end_.has_value() || poked_;
  };
  if (limit) {
    changed_.WaitFor(lock, *limit, woken);
  } else {
    changed_.Wait(lock, woken);
  }
  poked_ = false;
  return end_.has_value();
}

bool CollectorStream::ended() const {
  base::MutexLock lock(mu_);
  return end_.has_value();
}

bool CollectorStream::half_closed() const {
  base::MutexLock lock(mu_);
  return half_closed_;
}

Ledger::End CollectorStream::HowEnded() const {
  base::MutexLock lock(mu_);
  // Only our own half-close answered with OK proves the collector read every write. A stream
  // the collector ended or that broke may have dropped the last writes unread, and a stop's
  // cancel discards them.
  const bool read_all = end_ && end_->ok() && half_closed_ && !cancelled_by_stop_;
  return read_all ? Ledger::End::kOursAnsweredOK : Ledger::End::kOther;
}

}  // namespace zelqora::transport
