#pragma once
// What the parts of the stream client (client.cpp, connection.cpp, send.cpp, ...) share and
// nothing else uses.

#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::transport {

namespace internal {

// "grpc: the client connection is closing": Close was called.
const base::Error& ErrConnClosing();

// "access token holds characters not allowed in a header".
const base::Error& ErrTokenNotHeaderSafe();
// Whether `token` may go into the "authorization" metadata: HTTP/2 header values hold visible
// ASCII and space only, and gRPC aborts the process on any other byte.
bool HeaderSafeToken(std::string_view token);

// 16 random hexadecimal digits that begin every batch id of this run.
std::string RunPrefix();

}  // namespace internal
}  // namespace zelqora::transport
