#pragma once
// What the parts of the stream client (client.cpp, connection.cpp, send.cpp, ...) share and
// nothing else uses.

#include "base/error.h"

namespace zelqora::transport {

class GRPCClient;

namespace internal {

// "grpc: the client connection is closing": Close was called.
const base::Error& ErrConnClosing();

// Marks the calling thread as one of `client`'s own tasks (the connection task, a listener),
// for the release of the last reference, which must not wait for the thread it runs on.
void MarkTaskOf(const GRPCClient* client);
bool RunsTaskOf(const GRPCClient* client);

}  // namespace internal
}  // namespace zelqora::transport
