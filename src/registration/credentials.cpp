/*
 * Trades the refresh token for an access token through a replaceable refresh call. On a 401
 * APIError it deletes the state file before handing the same error back, while other failures
 * leave the file in place so that a later call can try again.
 */
#include "registration/credentials.h"

#include "base/log.h"
#include "base/redact.h"
#include "platform/fs.h"

namespace zelqora::registration {

Credentials::Operations Credentials::RealOperations() {
  Operations ops;
  ops.refresh = RefreshAccessToken;
  ops.remove = [](const std::string& path) -> base::Error {
    // Through the file layer: on Windows the C library's remove() reads UTF-8 as ANSI.
    base::Error err = platform::RealFileSystem().Remove(path);
    if (!err) return {};
    return base::Wrap("remove " + path, err);
  };
  return ops;
}

Credentials::Credentials(std::string api_url, std::string refresh_token, std::string state_path,
                         Operations ops)
    : api_url_(std::move(api_url)),
      refresh_token_(std::move(refresh_token)),
      state_path_(std::move(state_path)),
      ops_(std::move(ops)) {}

bool Credentials::Revoked(const base::Error& err) {
  const auto* api = err.As<APIError>();
  return api && api->status_code == 401;
}

base::Result<RefreshResult> Credentials::Refresh() const {
  auto res = ops_.refresh(api_url_, refresh_token_);
  if (res.ok() || !Revoked(res.error())) return res;
  // A file that is already gone counts as removed, so it is not logged. A removal error never
  // replaces the 401, which the caller needs for Revoked.
  if (base::Error rm = ops_.remove(state_path_); rm && !rm.Is(base::ErrNotExist())) {
    base::Redactor redact;
    redact.Add(refresh_token_);
    ZLOG("registration: could not remove revoked state: {}", redact(rm.Message()));
  }
  return res;
}

}  // namespace zelqora::registration
