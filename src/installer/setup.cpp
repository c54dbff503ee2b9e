#include "installer/setup.h"

#include <cctype>

#include "base/quote.h"
#include "installer/fields.h"
#include "platform/paths.h"

namespace zelqora::installer {

namespace {

// Allows 16 bytes per value for its length and colon, more than the 5 that "4096:" takes. The
// total is 48 + 2048 + 255 + 4096 = 6447 bytes.
constexpr size_t kMaxEncodedBytes = 3 * 16 + kMaxURLBytes + kMaxEndpointBytes + kMaxTokenBytes;

// The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, do not turn
// negative and pass for control characters.
bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Only s is lowered, so prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// A YAML double-quoted scalar; the checks above leave only backslashes and quotes to escape.
std::string YAMLQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Checks the URL, then the endpoint, then the token, and reports the first that fails. Empty
// values pass. Refusing control characters in the URL also keeps a line end from starting a second
// key in the YAML file.
base::Error CheckSetup(const SetupValues& v) {
  const std::string& url = v.cmp_api_url;
  if (!url.empty()) {
    const bool scheme = StartsWithNoCase(url, "https://") || StartsWithNoCase(url, "http://");
    if (url.size() > kMaxURLBytes || !scheme || HasControl(url) ||
        url.find(' ') != std::string::npos) {
      return base::Error::New("CMP_API_URL " + base::Quote(url.substr(0, 200)) +
                              " is not an http or https URL of at most " +
                              std::to_string(kMaxURLBytes) + " bytes");
    }
  }
  const std::string& ep = v.collector_endpoint_override;
  bool ep_ok = ep.size() <= kMaxEndpointBytes;
  for (unsigned char c : ep) {
    ep_ok = ep_ok && (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
                      c == ']');
  }
  if (!ep_ok || (!ep.empty() && ep.find(':') == std::string::npos)) {
    return base::Error::New("COLLECTOR_ENDPOINT_OVERRIDE " + base::Quote(ep.substr(0, 200)) +
                            " is not host:port");
  }
  if (v.token.size() > kMaxTokenBytes || v.token.find('\0') != std::string::npos) {
    return base::Error::New("the registration token is longer than " +
                            std::to_string(kMaxTokenBytes) + " bytes or holds a NUL");
  }
  return {};
}

std::string EncodeSetup(const SetupValues& v) {
  std::string out;
  for (const std::string* s : {&v.cmp_api_url, &v.collector_endpoint_override, &v.token}) {
    AppendField(out, *s);
  }
  return out;
}

base::Result<SetupValues> DecodeSetup(std::string_view text) {
  const base::Error bad = base::Error::New("malformed installer data");
  if (text.size() > kMaxEncodedBytes) return bad;
  SetupValues v;
  for (std::string* s : {&v.cmp_api_url, &v.collector_endpoint_override, &v.token}) {
    if (!TakeField(text, *s)) return bad;
  }
  if (!text.empty()) return bad;
  return v;
}

// The token never goes into this text. A key that was not given is written as a comment, which
// shows the reader its name and leaves the default in force.
std::string InitialConfig(const SetupValues& v) {
  std::string out =
      "# Zelqora VM agent configuration, written by the installer because there was none. The\n"
      "# installer never changes it again: edit it, then restart the service. Keys left out\n"
      "# take their defaults.\n";
  out += v.cmp_api_url.empty() ? "# cmp_api_url: \"https://...\"\n"
                               : "cmp_api_url: " + YAMLQuote(v.cmp_api_url) + "\n";
  out += v.collector_endpoint_override.empty()
             ? "# collector_endpoint_override: \"host:port\"\n"
             : "collector_endpoint_override: " + YAMLQuote(v.collector_endpoint_override) + "\n";
  return out;
}

namespace {

base::Error WriteNew(platform::FileSystem& fs, const std::string& path, std::string_view bytes,
                     bool& existed) {
  // Creating exclusively makes the test for an existing file and the creation one step. An
  // existing file is reported through existed and is not an error.
  auto f = fs.CreateExclusive(path, platform::Access::kShared);
  if (!f) {
    existed = platform::IsAlreadyExists(f.error());
    return existed ? base::Error{} : f.error();
  }
  existed = false;
  if (base::Error err = (*f)->WriteAll(bytes)) return err;
  if (base::Error err = (*f)->Sync()) return err;
  return (*f)->Close();
}

base::Error ReplaceWith(platform::FileSystem& fs, const std::string& dir, const std::string& path,
                        std::string_view bytes) {
  auto tmp = platform::CreateTemp(fs, dir, ".token-", ".tmp");
  if (!tmp) return tmp.error();
  base::Error err = tmp->file->WriteAll(bytes);
  if (!err) err = tmp->file->Sync();
  if (base::Error close_err = tmp->file->Close(); !err) err = close_err;
  if (!err) err = fs.Replace(tmp->path, path);
  if (err) {
    (void)fs.Remove(tmp->path);  // one left behind is owner-only, as the token; `err` says why
    return err;
  }
  return fs.SyncDir(dir);
}

}  // namespace

base::Error ApplySetup(const SetupValues& v, const std::string& root, platform::FileSystem& fs) {
  if (base::Error err = CheckSetup(v)) return err;
  const std::string config = platform::Join({root, "vm-agent.yaml"});
  bool existed = false;
  if (base::Error err = WriteNew(fs, config, InitialConfig(v), existed)) {
    return base::Wrap("write " + base::Quote(config), err);
  }
  if (!v.token.empty()) {
    const std::string token = platform::Join({root, "token"});
    if (base::Error err = ReplaceWith(fs, root, token, v.token)) {
      return base::Wrap("write " + base::Quote(token), err);
    }
  }
  return {};
}

}  // namespace zelqora::installer
