// The write-ahead log of the stream client: batches that could not be sent are appended in
// their Protocol Buffers encoding, and every new stream replays them, taking turns with the
// live sends.
#include "base/log.h"
#include "transport/client.h"
#include "transport/pacer.h"

namespace zelqora::transport {

void GRPCClient::WalAppend(const pb::MetricsBatch& batch) {
  if (!wal_) return;
  std::string bytes;
  if (!batch.SerializeToString(&bytes)) {
    ZLOG("grpc: wal marshal failed: {}", base::Error::New("cannot encode MetricsBatch"));
    return;
  }
  if (base::Error err = wal_->Append(bytes)) ZLOG("grpc: wal append failed: {}", err);
}

void GRPCClient::ReplayWAL() {
  if (!wal_) return;
  auto snap = wal_->ReplaySnapshot();
  if (!snap || snap->records.empty()) return;
  const size_t total = snap->records.size();
  ZLOG("grpc: replaying {} WAL entries", total);

  int64_t sent = 0;
  Pacer pace(opts_.replay_rate, opts_.replay_burst, *opts_.clock, *opts_.replay_sleeper);
  pb::MetricsBatch batch;
  for (const std::string& record : snap->records) {
    batch.Clear();
    // The agent loop's own records share the log; they are not batches and are passed over.
    if (!batch.ParseFromString(record)) continue;
    if (!pace.Wait(life_)) return;  // the client is going away
    std::shared_ptr<Stream> stream = CurrentStream();
    if (!stream) {
      ZLOG("grpc: WAL replay aborted — stream lost ({}/{} sent)", sent, total);
      return;
    }
    if (base::Error err = SendOnStream(stream, batch, nullptr)) {
      ZLOG("grpc: WAL replay send failed at {}/{}: {}", sent + 1, total, err);
      return;
    }
    ++sent;
    sends_.fetch_add(1);
  }
  // Only what this pass read goes: records appended meanwhile (a failed live send, the agent
  // loop's own record) stay for the next pass.
  if (base::Error err = wal_->Consume(*snap)) ZLOG("grpc: wal truncate after replay: {}", err);
  ZLOG("grpc: WAL replay complete ({} entries)", sent);
}

int64_t GRPCClient::WalBytes() const { return wal_ ? wal_->SizeBytes() : 0; }

}  // namespace zelqora::transport
