// The connection task of the stream client: refresh, open, replay, listen, back off, for the
// client's whole life; and the listener that runs the collector's commands.
#include <algorithm>
#include <chrono>
#include <optional>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>

#include "base/log.h"
#include "base/redact.h"
#include "transport/channel_args.h"
#include "transport/client.h"
#include "transport/client_internal.h"
#include "transport/command_parse.h"
#include "transport/status.h"
#include "transport/stream_grpc.h"

namespace zelqora::transport {

using namespace std::chrono_literals;

namespace {

const base::Error& ErrChannelFailed() {
  static const base::Error kE = base::Error::New("connection to the collector failed");
  return kE;
}

base::Duration RoundToMillis(base::Duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}

// A completion queue that nothing is ever queued on, to poll gRPC with: the pollers gRPC picks on
// Linux (epoll1, one epoll set) and on Windows (one I/O completion port) serve every connection of
// the process from any completion queue, this one included. A poll reads what has arrived and runs
// what that sets off (a connect's result, a handshake's next step, a close) until its deadline,
// which is the poller's own timeout (epoll_wait, GetQueuedCompletionStatus), not one of gRPC's
// timers.
class Poller {
 public:
  Poller() = default;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller() {
    cq_.Shutdown();
    void* tag;
    bool ok;
    while (cq_.Next(&tag, &ok)) {
    }
  }

  // Handles what arrives until `deadline`; once, without waiting, when it has passed.
  void PollUntil(std::chrono::system_clock::time_point deadline) {
    void* tag;
    bool ok;
    cq_.AsyncNext(&tag, &ok, deadline);
  }

 private:
  grpc::CompletionQueue cq_;
};

// Nothing reads the channel's connections while no call is open: gRPC's backup poller, which
// polled idle channels every 5 s, is off (ConfigureGRPCProcess). So a connection the collector
// closed after the last stream ended still counts as ready until something reads its close, and
// a stream opened on it dies at its first write ("Broken pipe"). Polls that do not wait read what
// has arrived. A poll handles at most one event, so a few in a row, until the channel has left
// READY (its state follows the close within the poll) or the bound is reached.
void ReadWhatArrived(grpc::Channel* channel) {
  constexpr int kMaxPolls = 8;
  Poller poller;
  for (int i = 0;
       i < kMaxPolls && channel->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY; ++i) {
    poller.PollUntil(std::chrono::system_clock::now());
  }
}

class ChannelDialer final : public Dialer {
 public:
  base::Result<std::shared_ptr<grpc::Channel>> Dial(
      const std::string& target, std::shared_ptr<grpc::ChannelCredentials> creds) override {
    auto channel = grpc::CreateCustomChannel(target, std::move(creds), CollectorChannelArguments());
    if (!channel) return base::Error::New("channel creation failed");
    return channel;
  }
};

class WaitOnContext final : public Sleeper {
 public:
  bool Sleep(const base::Context& ctx, base::Duration d) override { return !ctx.WaitFor(d); }
};

}  // namespace

Dialer& GRPCDialer() {
  static ChannelDialer dialer;
  return dialer;
}

Sleeper& ContextSleeper() {
  static WaitOnContext sleeper;
  return sleeper;
}

bool GRPCClient::Closing() const {
  base::MutexLock lock(mu_);
  return conn_ == nullptr;
}

std::string GRPCClient::Redacted(std::string text) const {
  base::Redactor redact;
  {
    base::MutexLock lock(mu_);
    redact.Add(token_);
  }
  if (credentials_) redact.Add(credentials_->refresh_token());
  return redact(std::move(text));
}

bool GRPCClient::Backoff(base::Duration delay) {
  return opts_.sleeper->Sleep(life_, delay) && !life_.Done();
}

void GRPCClient::ConnectionLoop() {
  const base::Clock& clock = *opts_.clock;
  // The delay doubles from failure to failure; each wait is drawn below it (kReconnectJitter), so
  // the ceiling holds and a fleet that failed together spreads out.
  base::Backoff backoff(opts_.backoff_base, opts_.backoff_max, kReconnectJitter, *opts_.random);
  int64_t attempt = 0;
  base::Error revoked_by;

  for (;;) {
    // Once closed, no new attempt: a refresh now could hold a shutdown for its whole timeout.
    if (life_.Done() || Closing()) return;
    ++attempt;

    if (credentials_ && !credentials_->api_url().empty() &&
        !credentials_->refresh_token().empty()) {
      auto [revoked, err] = RefreshOnce();
      if (revoked) {
        revoked_by = err;
        break;
      }
      if (err) {
        const base::Duration wait = backoff.Next();
        ZLOG("grpc: token refresh failed (attempt {}): {} (retry in {})", attempt,
             Redacted(err.Message()), wait);
        if (!Backoff(wait)) return;
        continue;
      }
    }

    std::string token;
    {
      base::MutexLock lock(mu_);
      token = token_;
    }
    // Only the token given at construction can fail here: refreshed ones are checked as they
    // come.
    base::Result<std::unique_ptr<StreamIO>> opened =
        internal::HeaderSafeToken(token)
            ? OpenCall(token)
            : base::Result<std::unique_ptr<StreamIO>>(internal::ErrTokenNotHeaderSafe());
    if (!opened) {
      if (life_.Done()) return;
      const base::Duration wait = backoff.Next();
      ZLOG("grpc: open stream attempt {}: {} (retry in {})", attempt,
           Redacted(opened.error().Message()), wait);
      if (!Backoff(wait)) return;
      continue;
    }
    Ledger::StreamId id;
    {
      base::MutexLock lock(ledger_mu_);
      id = ledger_.Opened();
    }
    auto st = std::make_shared<CollectorStream>(std::move(opened.value()), id);
    const base::MonoTime stream_start = clock.Monotonic();
    {
      base::MutexLock lock(mu_);
      // Closed while the stream opened: nothing was written on it yet.
      if (!conn_ || life_.Done()) {
        lock.Unlock();
        st->Cancel(true);
        SettleAtEnd(st);
        return;
      }
      stream_ = st;
    }
    ZLOG("grpc: stream established (attempt {})", attempt);

    std::thread listener([this, st] { ListenCommands(st); });
    ReplayWAL(st);
    WatchStream(st);
    listener.join();
    SettleAtEnd(st);
    DropStream(st);
    st.reset();

    // A stop ended this stream: no reconnect, and nothing to say of it.
    if (life_.Done() || Closing()) return;
    base::Duration lifetime = clock.Monotonic() - stream_start;
    if (lifetime >= opts_.healthy_stream) {
      backoff.Reset();
      // Soon, but not in the same instant as every other agent of a collector that restarted.
      const auto spread = std::chrono::duration_cast<base::Duration>(
          opts_.reconnect_spread * std::clamp(opts_.random->Unit(), 0.0, 1.0));
      if (spread > base::Duration(0)) {
        ZLOG("grpc: stream ended after {} — reconnecting in {}", RoundToMillis(lifetime),
             RoundToMillis(spread));
        if (!Backoff(spread)) return;
      }
      continue;
    }
    const base::Duration wait = backoff.Next();
    ZLOG("grpc: stream died after {} — backing off {}", RoundToMillis(lifetime), wait);
    if (!Backoff(wait)) return;
  }

  ZLOG("grpc: agent revoked — deleting state and exiting");
  if (opts_.events) opts_.events->OnRevoked(revoked_by);
}

// The wait reads the channel's state between polls of its own instead of watching it
// (WaitForStateChange): a watch that ends at its deadline fires one of gRPC's iomgr timers, and
// the first that fires while only one timer thread waits starts a second for good. Nothing else
// reads the connections meanwhile, so the polls are what move the connect on, and a change shows
// at the end of the poll it happened in. Polls start at a millisecond after every change, since
// a connect on its way is often done in a few, and double up to 100 ms, so that a client being
// destroyed does not wait out the whole timeout.
//
// On the machine's clocks, as gRPC's are.
base::Error GRPCClient::WaitReady(grpc::Channel* channel) {
  using Steady = std::chrono::steady_clock;
  constexpr Steady::duration kFirstPoll = 1ms;
  constexpr Steady::duration kLongestPoll = 100ms;
  const auto start = Steady::now();
  const auto deadline = base::AddSaturated(start, opts_.connect_timeout);
  // Just after the back-off reset the channel still reports the failure of its previous try, and
  // gRPC's pick-first policy goes on reporting it through the new try until a connection is
  // ready. A failure counts once the channel has been seen in another state since, or when it has
  // not left the failure within a second.
  const auto stale_until =
      base::AddSaturated(start, std::min<base::Duration>(opts_.connect_timeout, 1s));
  bool moved = false;
  Poller poller;
  Steady::duration poll = kFirstPoll;
  std::optional<grpc_connectivity_state> last;
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) return {};
    const auto now = Steady::now();
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      if (moved || now >= stale_until) return ErrChannelFailed();
    } else {
      moved = true;
    }
    if (state == GRPC_CHANNEL_SHUTDOWN) return internal::ErrConnClosing();
    if (life_.Done()) return base::ErrCanceled();
    if (now >= deadline) {
      return base::Error::New(
          fmt::format("no connection to the collector within {}", opts_.connect_timeout));
    }
    if (state != last) poll = kFirstPoll;
    last = state;
    const auto until = std::min(deadline, now + poll);
    poller.PollUntil(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(until - now));
    poll = std::min(2 * poll, kLongestPoll);
  }
}

base::Result<std::unique_ptr<StreamIO>> GRPCClient::OpenCall(const std::string& token) {
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<pb::MetricsCollector::Stub> stub;
  {
    base::MutexLock lock(mu_);
    if (!conn_) return internal::ErrConnClosing();
    conn = conn_;
    stub = stub_;
  }
  if (opts_.stream_opener) return opts_.stream_opener->Open(token);
  ReadWhatArrived(conn.get());
  // gRPC keeps a reconnect back-off of its own while the collector is away (1 s growing by 1.6
  // to 2 minutes) and, inside it, reports the last failure without trying. After a long outage
  // that would hold an agent back well past this client's own wait; this client's back-off
  // decides when to try, so an attempt tries.
  grpc::experimental::ChannelResetConnectionBackoff(conn.get());
  // The stream call itself returns at once even when the collector is unreachable, and fails
  // only at the first write; waiting for the channel makes "unreachable" an open failure.
  if (base::Error err = WaitReady(conn.get())) {
    if (!err.Is(ErrChannelFailed())) return err;
    // The channel knows why it failed only through a call: one that fails fast on a channel in
    // failure returns the reason at once. Bounded, in case the channel recovered meanwhile.
    grpc::ClientContext probe;
    probe.set_deadline(std::chrono::system_clock::now() + 200ms);
    auto rw = stub->StreamMetrics(&probe);
    grpc::Status status = rw->Finish();
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) return StatusError(status);
    return err;
  }
  return std::unique_ptr<StreamIO>(std::make_unique<GRPCStreamIO>(conn.get(), token));
}

void GRPCClient::WatchStream(const StreamPtr& stream) {
  const Ledger::StreamId id = stream->id();
  for (;;) {
    // Asleep until something is due: a write's stall limit while one is in flight, the oldest
    // written record's settle window while the stream is trusted. What makes something due
    // sooner pokes at that time through the timer thread (WatchWriteBegins, WatchWriteEnded);
    // a write that leaves the stream untrusted pokes at once.
    std::optional<base::MonoTime> due;
    {
      base::MutexLock lock(ledger_mu_);
      due = ledger_.NextDue(id);
      WatchSleepsUntil(due);
    }
    std::optional<base::Duration> wait;
    if (due) wait = std::max(base::Duration(0), *due - opts_.clock->Monotonic());
    if (opts_.recheck_every && (!wait || *wait > *opts_.recheck_every)) wait = opts_.recheck_every;
    if (stream->WaitEnd(wait)) {
      base::MutexLock lock(ledger_mu_);
      WatchSleepsUntil(std::nullopt);  // not watching: whoever makes something due pokes
      return;
    }
    std::vector<wal::Position> aged;
    bool trusted;
    {
      base::MutexLock lock(ledger_mu_);
      aged = ledger_.TimePassed(id);
      trusted = ledger_.Trusted(id);
    }
    SettleInLog(aged);
    if (!trusted && !stream->half_closed() && !Closing()) {
      // New batches wait in the log; this stream ends, orderly if the collector still answers.
      ZLOG("grpc: stream no longer trusted — closing it and reconnecting");
      DropStream(stream);
      StopStream(stream);
    }
  }
}

void GRPCClient::ListenCommands(StreamPtr stream) {
  StreamIO& io = stream->reader();
  if (io.AcksOffered()) {
    base::MutexLock lock(ledger_mu_);
    ledger_.Announced(stream->id());
  }
  std::string bytes;
  while (io.Read(&bytes)) {
    std::optional<pb::AgentCommand> command = DecodeCommand(bytes);
    if (!command) {
      // Its sender is confused: what else it says cannot be trusted either. The stream ends
      // now, and what it carried goes out again like after any broken stream.
      ZLOG("grpc: a command from the collector does not decode — ending the stream");
      DropStream(stream);
      stream->Cancel(false);
      break;
    }
    HandleCommand(stream, *command);
  }
  grpc::Status status = io.Finish();
  stream->Finished(status);
  if (status.ok()) {
    ZLOG("grpc: server closed stream");
  } else {
    ZLOG("grpc: recv error: {}", Redacted(StatusError(status).Message()));
  }
}

}  // namespace zelqora::transport
