#pragma once
// The agent's refresh token and what it buys: access tokens from the control plane. The one
// place a refresh happens (at start-up and before every stream opens) and the one place a
// revocation is handled: a 401 answer deletes the state file, after which the agent cannot come
// back without a new registration token.
//
//   auto creds = std::make_shared<registration::Credentials>(api_url, state.refresh_token,
//                                                            state_path);
//   auto tok = creds->Refresh();
//   if (!tok && registration::Credentials::Revoked(tok.error())) ... end for good ...

#include <functional>
#include <string>

#include "base/error.h"
#include "registration/client.h"

namespace zelqora::registration {

class Credentials {
 public:
  // What a refresh touches outside itself; the defaults are the control-plane client and the
  // file system's delete.
  struct Operations {
    std::function<base::Result<RefreshResult>(const std::string& api_url,
                                              const std::string& refresh_token)>
        refresh;
    std::function<base::Error(const std::string& path)> remove;
  };
  static Operations RealOperations();

  Credentials(std::string api_url, std::string refresh_token, std::string state_path,
              Operations ops = RealOperations());

  // A new access token, or the control plane's error. On a 401 the state file is deleted
  // before the error returns (a deletion that fails is logged); Revoked tells that error apart.
  // Called from one task at a time.
  base::Result<RefreshResult> Refresh() const;
  // Whether `err`, from Refresh, means the agent was revoked.
  static bool Revoked(const base::Error& err);

  const std::string& api_url() const { return api_url_; }
  // For keeping it out of log lines; never logged itself.
  const std::string& refresh_token() const { return refresh_token_; }

 private:
  const std::string api_url_;
  const std::string refresh_token_;
  const std::string state_path_;
  const Operations ops_;
};

}  // namespace zelqora::registration
