#pragma once
// One open StreamMetrics call as the stream client uses it: it owns the call (StreamIO) and
// gives each write its turn, one write in flight at a time. Live sends, the replay pass and the
// stop's half-close take turns: the replay writes one record per turn and lets every live send
// (and the stop) that waits go first, so that a long replay that moves never holds a live send
// up to its deadline.
//
//   auto s = std::make_shared<CollectorStream>(std::move(io), ledger_id);
//   s->Write(batch, deadline, CollectorStream::Who::kLive, [&] { /* in the turn */ });
//   s->Stop(deadline);        // half-close, wait for the collector's end, cancel if it is late
//   s->Finished(status);      // the listener's Finish
//
// Shared between the connection task (which opened it), the listener, and the sends that found
// it current; thread-safe.

#include <functional>
#include <memory>
#include <optional>

#include <grpcpp/support/status.h>

#include "base/clock.h"
#include "base/mutex.h"
#include "transport/ledger.h"
#include "transport/pb.h"
#include "transport/stream.h"

namespace zelqora::transport {

class CollectorStream {
 public:
  enum class Who { kLive, kReplay };
  enum class Wrote {
    kWritten,
    kFailed,      // the call is broken, cancelled, or was cancelled at the deadline
    kNoTurn,      // the write ahead did not finish before the deadline
    kHalfClosed,  // a stop came first: no write may follow
  };

  CollectorStream(std::unique_ptr<StreamIO> io, Ledger::StreamId id)
      : io_(std::move(io)), id_(id) {}
  CollectorStream(const CollectorStream&) = delete;
  CollectorStream& operator=(const CollectorStream&) = delete;

  Ledger::StreamId id() const { return id_; }
  // The reading side, for the listener alone: AcksOffered, Read, Finish.
  StreamIO& reader() { return *io_; }

  // Writes `batch` in this stream's turn. `deadline` (none: unbounded) bounds the wait for the
  // turn and the write itself: a write that has not returned by then has its call cancelled.
  // `started` runs in the turn right before the write.
  Wrote Write(const pb::MetricsBatch& batch, std::optional<base::MonoTime> deadline, Who who,
              const std::function<void()>& started);
  // The stop of an open stream: half-closes it in its turn (after the write in flight), waits
  // until `deadline` (the machine's steady clock) for the collector to end it, and cancels it
  // when it does not.
  void Stop(base::MonoTime deadline);
  // Ends the call from any thread; blocked writes and reads return. `by_stop`: the stop gave up
  // on it, so what was on its way was discarded.
  void Cancel(bool by_stop);
  // The listener got the final status.
  void Finished(grpc::Status status);
  // Wakes a WaitEnd, so that its caller looks at the ledger again.
  void Poke();
  // Waits until the stream ended (true), a Poke, or `limit` of the machine's time passed (none:
  // no limit).
  bool WaitEnd(std::optional<base::Duration> limit);
  bool ended() const;
  bool half_closed() const;
  // How the ended stream ended, as the ledger counts it.
  Ledger::End HowEnded() const;

 private:
  // One write in flight; a live send waits for its turn no longer than its deadline.
  class Turn {
   public:
    bool Take(std::optional<base::MonoTime> deadline, Who who);
    void Give();

   private:
    base::Mutex mu_;
    base::CondVar free_;
    bool taken_ ABSL_GUARDED_BY(mu_) = false;
    int live_waiting_ ABSL_GUARDED_BY(mu_) = 0;
  };

  const std::unique_ptr<StreamIO> io_;
  const Ledger::StreamId id_;
  Turn turn_;

  mutable base::Mutex mu_;
  base::CondVar changed_;
  // The final status, once the listener has it.
  std::optional<grpc::Status> end_ ABSL_GUARDED_BY(mu_);
  // Set by a stop, in the turn, right before the half-close.
  bool half_closed_ ABSL_GUARDED_BY(mu_) = false;
  bool cancelled_by_stop_ ABSL_GUARDED_BY(mu_) = false;
  bool poked_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace zelqora::transport
