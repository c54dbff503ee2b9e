#pragma once
// StreamIO over gRPC's synchronous bidirectional stream (internal to transport).

#include <memory>
#include <string>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "transport/pb.h"
#include "transport/stream.h"

namespace zelqora::transport {

// The header with which the agent asks for acknowledgements and the collector offers them.
inline constexpr char kAckHeader[] = "zelqora-ack";

class GRPCStreamIO final : public StreamIO {
 public:
  // Starts the stream on `stub`; the bearer metadata is attached only for a non-empty token.
  // The stream asks for acknowledgements.
  GRPCStreamIO(pb::MetricsCollector::Stub* stub, const std::string& token) {
    if (!token.empty()) ctx_.AddMetadata("authorization", "Bearer " + token);
    ctx_.AddMetadata(kAckHeader, "1");
    rw_ = stub->StreamMetrics(&ctx_);
  }
  bool Write(const pb::MetricsBatch& batch) override { return rw_->Write(batch); }
  bool AcksOffered() override {
    rw_->WaitForInitialMetadata();
    const auto& headers = ctx_.GetServerInitialMetadata();
    auto it = headers.find(kAckHeader);
    return it != headers.end() && it->second == "1";
  }
  bool Read(pb::AgentCommand* command) override { return rw_->Read(command); }
  bool WritesDone() override { return rw_->WritesDone(); }
  grpc::Status Finish() override { return rw_->Finish(); }
  void TryCancel() override { ctx_.TryCancel(); }

 private:
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::MetricsBatch, pb::AgentCommand>> rw_;
};

}  // namespace zelqora::transport
