#pragma once
// The bootstrap: the first step of every connected start. It returns once the agent holds a
// registration state and a fresh access token, or when it is stopped.
//
//   auto res = bootstrap::Run(stop, opts, bootstrap::DefaultDependencies());
//   if (!res && res.error().Is(bootstrap::ErrCredentialsRevoked())) ...  // end quietly
//
// Unregistered: waits for the one-time registration token in the token file, registers, stores
// the state file and deletes the token. Registered: reads the state file and refreshes the
// access token. Failures are logged and retried with jittered exponential back-off (5 s doubling
// to 300 s, times a random factor between 0.8 and 1.2), except a missing or unsafe API URL, an
// unreadable state file and a refresh rejected with 401 (revoked: registration::Credentials
// deletes the state file). The credentials it returns are the ones the stream client refreshes
// with from then on.
// Tokens never appear in a log line or an error.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "registration/client.h"
#include "registration/credentials.h"
#include "registration/state.h"

namespace zelqora::bootstrap {

struct Options {
  std::string state_path;     // default platform::DefaultStatePath()
  std::string token_path;     // default platform::DefaultTokenPath()
  std::string api_url;        // required
  std::string agent_version;  // sent at registration
  std::string os;             // default HostOS()
  std::string arch;           // default HostArch()
};

// Everything Run touches outside itself, one operation at a time, never concurrently. Every
// member must be set.
struct Dependencies {
  std::function<base::Result<registration::State>(const std::string& path)> load_state;
  std::function<base::Result<std::string>(const std::string& path)> read_file;
  std::function<base::Result<registration::State>(
      const std::string& api_url, const std::string& registration_token,
      const std::string& hostname, const std::string& os, const std::string& arch,
      const std::string& version)>
      register_agent;
  std::function<base::Error(const registration::State& st, const std::string& path)> save_state;
  std::function<base::Error(const std::string& path)> remove;
  std::function<base::Result<registration::RefreshResult>(const std::string& api_url,
                                                          const std::string& refresh_token)>
      refresh_access_token;
  std::function<base::Result<std::string>()> hostname;
  // Waits `d`; returns the stop signal's error at once when it is cancelled first.
  std::function<base::Error(const base::Context& stop, std::chrono::nanoseconds d)> sleep;
  // For the jitter of the waits.
  base::Random* random = nullptr;
};

struct Result {
  std::shared_ptr<registration::State> state;
  std::shared_ptr<registration::Credentials> credentials;
  std::string access_token;
};

// "agent credentials revoked"; Run returns it wrapped as "agent credentials revoked: refresh
// rejected". Test with err.Is(ErrCredentialsRevoked()).
const base::Error& ErrCredentialsRevoked();

// Blocks until it has a result; returns a Result or an error, never both. Errors:
// "bootstrap: cmp_api_url is required", "bootstrap: cmp_api_url must use https for non-loopback
// host %q" (and other unusable URLs), "bootstrap: load state: ...", the wrapped
// ErrCredentialsRevoked(), or the stop signal's own error when it is cancelled during a wait.
base::Result<Result> Run(const base::Context& stop, Options opts, const Dependencies& deps);

// The real operations: the state file, token file and control-plane client of the registration
// module (the token file read with its bound), file removal, the machine's host name, a sleep that
// ends on `stop` and the process's random source (seeded unpredictably).
Dependencies DefaultDependencies();

// The operating system and processor architecture this binary was built for, as registration
// reports them: "windows" or "linux"; "amd64" or "arm64".
std::string_view HostOS();
std::string_view HostArch();

// The spread of the waits: 0.8 to 1.2 times the delay.
inline constexpr base::Jitter kJitter{0.8, 1.2};

// Internal, exposed for tests.
void SetDefaults(Options& opts);
// The default Sleep.
base::Error Sleep(const base::Context& stop, std::chrono::nanoseconds d);

}  // namespace zelqora::bootstrap
