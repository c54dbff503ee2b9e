#pragma once
// The one place the generated protocol headers are included. Everything in transport refers to
// the messages as pb::MetricsBatch, pb::AgentCommand and so on.

#include "proto/metrics/v1/metrics.grpc.pb.h"  // IWYU pragma: export
#include "proto/metrics/v1/metrics.pb.h"       // IWYU pragma: export

namespace zelqora::transport {
namespace pb = ::zelqora::metrics::v1;
}  // namespace zelqora::transport
