// Token refresh and revocation: the connection task trades the refresh token for a new access
// token before every open attempt; a 401 answer means the agent was revoked, and its state file
// goes.

#include "base/log.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "transport/client.h"
#include "transport/client_internal.h"

namespace zelqora::transport {

namespace {

class RegistrationRefresher final : public TokenRefresher {
 public:
  base::Result<registration::RefreshResult> Refresh(const std::string& api_url,
                                                    const std::string& refresh_token) override {
    return registration::RefreshAccessToken(api_url, refresh_token);
  }
};

class FileRemover final : public StateRemover {
 public:
  base::Error Remove(const std::string& path) override {
    // Through the file layer: on Windows the C library's remove() reads UTF-8 as ANSI.
    base::Error err = platform::RealFileSystem().Remove(path);
    if (!err) return {};
    return base::Wrap("remove " + path, err);
  }
};

}  // namespace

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

TokenRefresher& ControlPlaneRefresher() {
  static RegistrationRefresher refresher;
  return refresher;
}

StateRemover& FileStateRemover() {
  static FileRemover remover;
  return remover;
}

std::pair<bool, base::Error> GRPCClient::RefreshOnce() {
  auto res = opts_.refresher->Refresh(api_url_, refresh_token_);
  if (!res) {
    base::Error err = res.error();
    const auto* api = err.As<registration::APIError>();
    if (api && api->status_code == 401) {
      const std::string path =
          opts_.state_path.empty() ? platform::DefaultStatePath() : opts_.state_path;
      base::Error rm = opts_.state_remover->Remove(path);
      if (rm && !rm.Is(base::ErrNotExist())) {
        ZLOG("grpc: failed to delete revoked state: {}", rm);
      }
      return {true, err};
    }
    return {false, err};
  }
  if (!internal::HeaderSafeToken(res->access_token)) {
    return {false, internal::ErrTokenNotHeaderSafe()};
  }
  base::MutexLock lock(mu_);
  token_ = res->access_token;
  return {false, {}};
}

}  // namespace zelqora::transport
