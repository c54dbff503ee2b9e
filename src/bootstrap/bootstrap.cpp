#include "bootstrap/bootstrap.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <random>
#include <string_view>

#include "base/file.h"
#include "base/log.h"
#include "platform/paths.h"

namespace zelqora::bootstrap {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kInitialBackoff = 5s;
constexpr std::chrono::nanoseconds kMaxBackoff = 300s;

// Decodes the UTF-8 sequence starting at s[i]; returns its code point and length, or -1 for
// bytes that are not valid UTF-8.
std::pair<int32_t, size_t> decodeAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {-1, 1};
  int32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, n};
}

// White space as Unicode defines it (the separators of category Z and the ASCII and Latin-1
// controls that count as space).
bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white space at the start of `s`.
size_t leadingSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, n] = decodeAt(s, i);
    if (cp < 0 || !isSpace(cp)) break;
    i += n;
  }
  return i;
}

std::string trimSpace(std::string_view s) {
  s.remove_prefix(leadingSpace(s));
  // From the back: find the start of the last code point, test it, repeat.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [cp, n] = decodeAt(s, start);
    if (cp < 0 || start + n != s.size() || !isSpace(cp)) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

// The process's random source: seeded unpredictably, shared by every caller.
double defaultRandomUnit() {
  static std::mutex mu;
  static std::mt19937_64 rng(std::random_device{}());
  std::lock_guard lock(mu);
  return static_cast<double>(rng() >> 11) * 0x1.0p-53;  // 53 random bits: [0, 1)
}

#ifdef _WIN32
// The DNS host name, as the system reports it to programs asking for the computer name.
base::Result<std::string> hostname() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return base::Error::New("GetComputerNameEx failed with error " +
                            std::to_string(GetLastError()));
  }
  int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}
#else
base::Result<std::string> hostname() {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Error::FromErrno(errno);
  return std::string(buf);
}
#endif

base::Error removeFile(const std::string& path) {
  if (std::remove(path.c_str()) != 0) return base::Error::FromErrno(errno);
  return {};
}

// Log lines carry error texts that come from other modules. The ones of this program never
// contain a token, but a line that would is cut rather than written: a token in a log file is a
// credential anyone with read access can use.
class Redactor {
 public:
  void Add(const std::string& secret) {
    // Very short values would match ordinary words; real tokens are long.
    if (secret.size() >= 8) secrets_.push_back(secret);
  }
  std::string operator()(std::string text) const {
    for (const auto& s : secrets_) {
      for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
        text.replace(at, s.size(), "[redacted]");
      }
    }
    return text;
  }

 private:
  std::vector<std::string> secrets_;
};

bool complete(const Dependencies& d) {
  return d.LoadState && d.ReadFile && d.Register && d.SaveState && d.Remove &&
         d.RefreshAccessToken && d.Hostname && d.Sleep;
}

}  // namespace

std::function<double()> randomUnit = defaultRandomUnit;

const base::Error& ErrCredentialsRevoked() {
  static const base::Error e = base::Error::New("agent credentials revoked");
  return e;
}

void setDefaults(Options& opts) {
  if (opts.StatePath.empty()) opts.StatePath = platform::DefaultStatePath();
  if (opts.TokenPath.empty()) opts.TokenPath = platform::DefaultTokenPath();
  if (opts.OS.empty()) opts.OS = "windows";
  if (opts.Arch.empty()) opts.Arch = "amd64";
}

std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds d) {
  return d < kMaxBackoff / 2 ? 2 * d : kMaxBackoff;
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds d) {
  double u = randomUnit();
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(d.count()) * (0.8 + 0.4 * u)));
}

base::Error Sleep(const base::Context& stop, std::chrono::nanoseconds d) {
  if (stop.WaitFor(d)) return stop.Err();
  return {};
}

Dependencies DefaultDependencies() {
  Dependencies d;
  d.LoadState = registration::LoadState;
  d.ReadFile = base::ReadFile;
  d.Register = registration::Register;
  d.SaveState = [](const registration::State& st, const std::string& path) {
    return st.Save(path);
  };
  d.Remove = removeFile;
  d.RefreshAccessToken = registration::RefreshAccessToken;
  d.Hostname = hostname;
  d.Sleep = Sleep;
  return d;
}

base::Result<Result> Run(const base::Context& stop, Options opts, const Dependencies& deps) {
  setDefaults(opts);
  if (!complete(deps)) return base::Error::New("bootstrap: dependency set is incomplete");
  if (opts.APIURL.empty()) return base::Error::New("bootstrap: cmp_api_url is required");
  // Tokens travel in request bodies: never in the clear across the network.
  if (base::Error err = registration::CheckAPIURL(opts.APIURL)) {
    return base::Wrap("bootstrap", err);
  }

  std::shared_ptr<registration::State> state;
  if (auto loaded = deps.LoadState(opts.StatePath); loaded.ok()) {
    state = std::make_shared<registration::State>(std::move(*loaded));
  } else if (!loaded.error().Is(base::ErrNotExist())) {
    // A damaged state file is not replaced by a new registration; the operator decides.
    return base::Wrap("bootstrap: load state", loaded.error());
  }

  Redactor redact;
  std::chrono::nanoseconds b = kInitialBackoff;
  auto wait = [&]() -> base::Error {
    base::Error err = deps.Sleep(stop, jitter(b));
    b = nextBackoff(b);
    return err;
  };

  while (!state) {
    auto raw = deps.ReadFile(opts.TokenPath);
    std::string token = raw.ok() ? trimSpace(*raw) : std::string();
    if (token.empty()) {
      ZLOG("bootstrap: no registration credentials yet; waiting for {}", opts.TokenPath);
      if (base::Error err = wait()) return err;
      continue;
    }
    redact.Add(token);
    auto host = deps.Hostname();
    auto reg = deps.Register(opts.APIURL, token, host.ok() ? *host : std::string(), opts.OS,
                             opts.Arch, opts.AgentVersion);
    if (!reg.ok()) {
      ZLOG("bootstrap: registration failed: {}; retrying", redact(reg.error().Message()));
      if (base::Error err = wait()) return err;
      continue;
    }
    redact.Add(reg->RefreshToken);
    while (base::Error err = deps.SaveState(*reg, opts.StatePath)) {
      ZLOG("bootstrap: could not persist registration state: {}; retrying", redact(err.Message()));
      if (base::Error stopped = wait()) return stopped;
    }
    if (base::Error err = deps.Remove(opts.TokenPath); err && !err.Is(base::ErrNotExist())) {
      ZLOG("bootstrap: could not remove consumed registration token: {}", redact(err.Message()));
    }
    ZLOG("bootstrap: registered as {} (vm={} region={})", reg->AgentID, reg->VmID, reg->Region);
    b = kInitialBackoff;
    state = std::make_shared<registration::State>(std::move(*reg));
  }

  redact.Add(state->RefreshToken);
  for (;;) {
    auto tok = deps.RefreshAccessToken(opts.APIURL, state->RefreshToken);
    if (tok.ok()) return Result{state, std::move(tok->AccessToken)};
    const auto* api = tok.error().As<registration::APIError>();
    if (api && api->StatusCode == 401) break;
    ZLOG("bootstrap: initial token refresh failed: {}; retrying", redact(tok.error().Message()));
    if (base::Error err = wait()) return err;
  }

  if (base::Error err = deps.Remove(opts.StatePath); err && !err.Is(base::ErrNotExist())) {
    ZLOG("bootstrap: could not remove revoked state: {}", redact(err.Message()));
  }
  return base::Error::WithCause(ErrCredentialsRevoked().Message() + ": refresh rejected",
                                ErrCredentialsRevoked());
}

}  // namespace zelqora::bootstrap
