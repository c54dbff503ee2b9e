#pragma once
// One StreamMetrics stream as the stream client uses it. The gRPC implementation wraps the
// synchronous bidirectional stream; tests put a scripted stream in its place through a
// StreamOpener (seams.h).

#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "transport/pb.h"

namespace zelqora::transport {

class StreamIO {
 public:
  virtual ~StreamIO() = default;
  // Sends one batch; false when the stream is finished, broken or cancelled. Blocks while the
  // collector does not read (flow control) until TryCancel.
  virtual bool Write(const pb::MetricsBatch& batch) = 0;
  // Waits for the collector's response headers (they come with its first message at the
  // latest) and tells whether they announce acknowledgements ("zelqora-ack: 1"). Called once,
  // on the reading side, before the first Read.
  virtual bool AcksOffered() = 0;
  // The next command as it came, still encoded (the reader decodes it, so that a command that
  // does not decode is its own to report); false once the stream has ended (then call Finish
  // once).
  virtual bool Read(std::string* command) = 0;
  // Half-closes the stream: tells the server that no more batches follow, so that it can read
  // what is on its way and end the stream. No Write may follow. False when the stream is
  // already broken.
  virtual bool WritesDone() = 0;
  // The stream's final status: OK when the server finished it cleanly.
  virtual grpc::Status Finish() = 0;
  // Ends the stream from any thread; blocked writes and reads return false.
  virtual void TryCancel() = 0;
};

}  // namespace zelqora::transport
