// The token refresh before every open attempt, through the agent's credentials: a revocation
// (the credentials have deleted the state file) stops the connection task for good.

#include "transport/client.h"
#include "transport/client_internal.h"

namespace zelqora::transport {

namespace internal {

const base::Error& ErrTokenNotHeaderSafe() {
  static const base::Error kE =
      base::Error::New("access token holds characters not allowed in a header");
  return kE;
}

bool HeaderSafeToken(std::string_view token) {
  for (unsigned char c : token) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace internal

std::pair<bool, base::Error> GRPCClient::RefreshOnce() {
  if (!credentials_) return {false, {}};
  auto res = credentials_->Refresh();
  if (!res) return {registration::Credentials::Revoked(res.error()), res.error()};
  if (!internal::HeaderSafeToken(res->access_token)) {
    return {false, internal::ErrTokenNotHeaderSafe()};
  }
  base::MutexLock lock(mu_);
  token_ = res->access_token;
  return {false, {}};
}

}  // namespace zelqora::transport
