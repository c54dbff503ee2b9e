#pragma once
// gRPC statuses as errors, in the form operators of gRPC services know from log lines:
// "rpc error: code = Unavailable desc = failed to connect to all addresses".

#include <string_view>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace zelqora::transport {

// The status code's name: "OK", "Canceled", "Unavailable", "Unauthenticated", ...
std::string_view CodeName(grpc::StatusCode code);

// An error for a failed status; empty for OK. The status is attached as the payload, so
// callers can read the code with err.As<grpc::Status>().
base::Error StatusError(const grpc::Status& status);

}  // namespace zelqora::transport
