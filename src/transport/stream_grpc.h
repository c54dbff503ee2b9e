#pragma once
// StreamIO over gRPC's synchronous bidirectional stream (internal to transport).

#include <memory>
#include <string>

#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/sync_stream.h>

#include "transport/pb.h"
#include "transport/stream.h"

namespace zelqora::transport {

// The header with which the agent asks for acknowledgements and the collector offers them.
inline constexpr char kAckHeader[] = "zelqora-ack";

class GRPCStreamIO final : public StreamIO {
 public:
  // Starts the stream on `channel`; the bearer metadata is attached only for a non-empty token.
  // The stream asks for acknowledgements.
  GRPCStreamIO(grpc::ChannelInterface* channel, const std::string& token) {
    if (!token.empty()) ctx_.AddMetadata("authorization", "Bearer " + token);
    ctx_.AddMetadata(kAckHeader, "1");
    // The generated stub would decode every command inside gRPC, where one that does not decode
    // only ends the reading quietly; the commands are read as bytes instead.
    rw_.reset(grpc::internal::ClientReaderWriterFactory<pb::MetricsBatch, grpc::ByteBuffer>::Create(
        channel,
        grpc::internal::RpcMethod(kStreamMetricsMethod, grpc::internal::RpcMethod::BIDI_STREAMING),
        &ctx_));
  }
  bool Write(const pb::MetricsBatch& batch) override { return rw_->Write(batch); }
  bool AcksOffered() override {
    rw_->WaitForInitialMetadata();
    const auto& headers = ctx_.GetServerInitialMetadata();
    auto it = headers.find(kAckHeader);
    return it != headers.end() && it->second == "1";
  }
  bool Read(std::string* command) override {
    grpc::ByteBuffer buf;
    if (!rw_->Read(&buf)) return false;
    std::vector<grpc::Slice> slices;
    command->clear();
    if (buf.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices) {
        command->append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
    }
    return true;
  }
  bool WritesDone() override { return rw_->WritesDone(); }
  grpc::Status Finish() override { return rw_->Finish(); }
  void TryCancel() override { ctx_.TryCancel(); }

 private:
  static constexpr char kStreamMetricsMethod[] =
      "/zelqora.metrics.v1.MetricsCollector/StreamMetrics";
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::MetricsBatch, grpc::ByteBuffer>> rw_;
};

}  // namespace zelqora::transport
