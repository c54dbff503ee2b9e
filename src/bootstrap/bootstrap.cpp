#include "bootstrap/bootstrap.h"

#include <cstdio>
#include <functional>
#include <string_view>

#include "base/backoff.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "registration/token_file.h"

namespace zelqora::bootstrap {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kInitialBackoff = 5s;
constexpr std::chrono::nanoseconds kMaxBackoff = 300s;

// Through the file layer: on Windows the C library's remove() reads UTF-8 paths as ANSI.
base::Error RemoveFile(const std::string& path) { return platform::RealFileSystem().Remove(path); }

// Remembers what the last line was about by a fingerprint of its text, so that a line about a
// token file is logged once per content rather than on every poll, and no copy of the content
// (a token, perhaps) is kept.
class SaidOnce {
 public:
  // Whether `text` differs from what the last line was about; it is then the new subject.
  bool First(std::string_view text) {
    const size_t h = std::hash<std::string_view>()(text);
    if (said_ && h == last_) return false;
    said_ = true;
    last_ = h;
    return true;
  }
  void Forget() { said_ = false; }

 private:
  bool said_ = false;
  size_t last_ = 0;
};

// Calling an empty std::function throws and Run dereferences random, so a gap is reported before
// any work starts, not halfway through a registration.
bool Complete(const Dependencies& d) {
  return d.load_state && d.read_file && d.register_agent && d.save_state && d.remove &&
         d.refresh_access_token && d.hostname && d.sleep && d.random;
}

}  // namespace

const base::Error& ErrCredentialsRevoked() {
  static const base::Error kE = base::Error::New("agent credentials revoked");
  return kE;
}

std::string_view HostOS() { return platform::OSName(); }

std::string_view HostArch() { return platform::ArchName(); }

void SetDefaults(Options& opts) {
  if (opts.state_path.empty()) opts.state_path = platform::DefaultStatePath();
  if (opts.token_path.empty()) opts.token_path = platform::DefaultTokenPath();
  if (opts.os.empty()) opts.os = HostOS();
  if (opts.arch.empty()) opts.arch = HostArch();
}

base::Error Sleep(const base::Context& stop, std::chrono::nanoseconds d) {
  if (stop.WaitFor(d)) return stop.Err();
  return {};
}

Dependencies DefaultDependencies() {
  Dependencies d;
  d.load_state = registration::LoadState;
  d.read_file = registration::ReadTokenFile;
  d.register_agent = registration::Register;
  d.save_state = [](const registration::State& st, const std::string& path) {
    return st.Save(path);
  };
  d.remove = RemoveFile;
  d.refresh_access_token = registration::RefreshAccessToken;
  d.hostname = platform::Hostname;
  d.sleep = Sleep;
  d.random = &base::ProcessRandom();
  return d;
}

base::Result<Result> Run(const base::Context& stop, Options opts, const Dependencies& deps) {
  SetDefaults(opts);
  if (!Complete(deps)) return base::Error::New("bootstrap: dependency set is incomplete");
  if (opts.api_url.empty()) return base::Error::New("bootstrap: cmp_api_url is required");
  // Tokens travel in request bodies: never in the clear across the network.
  if (base::Error err = registration::CheckAPIURL(opts.api_url)) {
    return base::Wrap("bootstrap", err);
  }

  std::shared_ptr<registration::State> state;
  if (auto loaded = deps.load_state(opts.state_path); loaded.ok()) {
    state = std::make_shared<registration::State>(std::move(*loaded));
  } else if (!loaded.error().Is(base::ErrNotExist())) {
    // A damaged state file is not replaced by a new registration; the operator decides.
    return base::Wrap("bootstrap: load state", loaded.error());
  }

  // Log lines carry error texts that come from other modules. The ones of this program never
  // contain a token, but a line that would is cut rather than written: a token in a log file is
  // a credential anyone with read access can use.
  base::Redactor redact;
  base::Backoff backoff(kInitialBackoff, kMaxBackoff, kJitter, *deps.random);
  auto wait = [&]() -> base::Error { return deps.sleep(stop, backoff.Next()); };

  SaidOnce unusable_said, refused_said;
  while (!state) {
    auto raw = deps.read_file(opts.token_path);
    std::string token;
    if (raw.ok()) {
      if (auto decoded = registration::DecodeTokenFile(*raw); decoded.ok()) {
        token = std::move(*decoded);
        unusable_said.Forget();
      } else if (unusable_said.First(*raw)) {
        // The reason names what is wrong, never the bytes.
        ZLOG("bootstrap: registration token file {} is not usable ({}); waiting for a new one",
             opts.token_path, decoded.error());
      }
    } else {
      unusable_said.Forget();
    }
    if (token.empty()) {
      ZLOG("bootstrap: no registration credentials yet; waiting for {}", opts.token_path);
      if (base::Error err = wait()) return err;
      continue;
    }
    redact.Add(token);
    auto host = deps.hostname();
    auto reg = deps.register_agent(opts.api_url, token, host.ok() ? *host : std::string(), opts.os,
                                   opts.arch, opts.agent_version);
    if (!reg.ok()) {
      ZLOG("bootstrap: registration failed: {}; retrying", redact(reg.error().Message()));
      // Retried as any failure, but this token will never do: someone has to write a new one.
      if (const auto* api = reg.error().As<registration::APIError>();
          api && api->status_code == 401 && refused_said.First(token)) {
        ZLOG(
            "bootstrap: the control plane refused the registration token in {}; a new token "
            "file is needed",
            opts.token_path);
      }
      if (base::Error err = wait()) return err;
      continue;
    }
    redact.Add(reg->refresh_token);
    while (base::Error err = deps.save_state(*reg, opts.state_path)) {
      ZLOG("bootstrap: could not persist registration state: {}; retrying", redact(err.Message()));
      if (base::Error stopped = wait()) return stopped;
    }
    if (base::Error err = deps.remove(opts.token_path); err && !err.Is(base::ErrNotExist())) {
      ZLOG("bootstrap: could not remove consumed registration token: {}", redact(err.Message()));
    }
    ZLOG("bootstrap: registered as {} (vm={} region={})", reg->agent_id, reg->vm_id, reg->region);
    backoff.Reset();
    state = std::make_shared<registration::State>(std::move(*reg));
  }

  redact.Add(state->refresh_token);
  auto credentials = std::make_shared<registration::Credentials>(
      opts.api_url, state->refresh_token, opts.state_path,
      registration::Credentials::Operations{deps.refresh_access_token, deps.remove});
  for (;;) {
    auto tok = credentials->Refresh();
    if (tok.ok()) return Result{state, credentials, std::move(tok->access_token)};
    // Revoked: the state file is gone already.
    if (registration::Credentials::Revoked(tok.error())) break;
    ZLOG("bootstrap: initial token refresh failed: {}; retrying", redact(tok.error().Message()));
    if (base::Error err = wait()) return err;
  }
  return base::Error::WithCause(ErrCredentialsRevoked().Message() + ": refresh rejected",
                                ErrCredentialsRevoked());
}

}  // namespace zelqora::bootstrap
