#include "installer/proxy.h"

#include <cctype>
#include <charconv>

#include "base/quote.h"

namespace zelqora::installer {

namespace {

bool IsHostChar(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// "host[:port]" with a host name, an IPv4 address or a bracketed IPv6 address.
bool IsHostPort(std::string_view s) {
  std::string_view host = s, port;
  if (s.starts_with('[')) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (unsigned char c : s.substr(1, close - 1)) {
      if (!std::isxdigit(c) && c != ':' && c != '.') return false;
    }
    host = {};
    if (close + 1 < s.size()) {
      if (s[close + 1] != ':') return false;
      port = s.substr(close + 2);
      if (port.empty()) return false;
    }
  } else {
    const size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
      if (port.empty()) return false;
    }
    if (host.empty()) return false;
    for (unsigned char c : host) {
      if (!IsHostChar(c)) return false;
    }
  }
  if (!port.empty()) {
    unsigned n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) return false;
  }
  return true;
}

base::Error CheckProxyURL(std::string_view name, std::string_view url) {
  if (url.empty()) return {};
  auto refuse = [&](std::string_view why) {
    return base::Error::New(std::string(name) + " " + base::Quote(url.substr(0, 200)) + " " +
                            std::string(why));
  };
  constexpr std::string_view kScheme = "http://";
  if (url.find('@') != std::string_view::npos) {
    return refuse(
        "carries a user name or password, which would be readable by every local user; give "
        "the proxy without them");
  }
  std::string_view rest = url;
  const bool scheme = rest.size() > kScheme.size() && EqualNoCase(rest.substr(0, 7), kScheme);
  if (scheme) rest.remove_prefix(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (url.size() > kMaxProxyURLBytes || !scheme || !IsHostPort(rest)) {
    return refuse("is not an http://host[:port] URL of at most " +
                  std::to_string(kMaxProxyURLBytes) + " bytes");
  }
  return {};
}

base::Error CheckNoProxy(std::string_view list) {
  // No blanks, not even around the commas: gRPC compares each entry as it stands.
  bool ok = list.size() <= kMaxNoProxyBytes;
  for (size_t start = 0; ok && start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view entry = list.substr(start, comma - start);
    // "*" (libcurl: every host) only on its own; inside a name it would match nothing.
    if (entry != "*") {
      for (unsigned char c : entry) {
        ok = ok && (IsHostChar(c) || c == ':' || c == '[' || c == ']' || c == '/');
      }
    }
    start = comma + 1;
  }
  if (ok) return {};
  return base::Error::New("NO_PROXY " + base::Quote(list.substr(0, 200)) +
                          " is not a comma-separated list of host names, domains or addresses, "
                          "without blanks, of at most " +
                          std::to_string(kMaxNoProxyBytes) + " bytes");
}

}  // namespace

base::Error CheckProxy(const ProxyValues& v) {
  if (base::Error err = CheckProxyURL("HTTPS_PROXY", v.https_proxy)) return err;
  if (base::Error err = CheckProxyURL("HTTP_PROXY", v.http_proxy)) return err;
  return CheckNoProxy(v.no_proxy);
}

std::string EncodeProxy(const ProxyValues& v) {
  return v.https_proxy + "\n" + v.http_proxy + "\n" + v.no_proxy;
}

base::Result<ProxyValues> DecodeProxy(std::string_view text) {
  ProxyValues v;
  const size_t a = text.find('\n');
  const size_t b = a == std::string_view::npos ? a : text.find('\n', a + 1);
  if (b == std::string_view::npos || text.find('\n', b + 1) != std::string_view::npos) {
    return base::Error::New("malformed installer proxy data");
  }
  v.https_proxy = text.substr(0, a);
  v.http_proxy = text.substr(a + 1, b - a - 1);
  v.no_proxy = text.substr(b + 1);
  if (base::Error err = CheckProxy(v)) return err;
  return v;
}

std::vector<std::string> WithProxy(std::vector<std::string> entries, const ProxyValues& v) {
  const std::pair<std::string_view, const std::string*> vars[] = {
      {"HTTPS_PROXY", &v.https_proxy}, {"HTTP_PROXY", &v.http_proxy}, {"NO_PROXY", &v.no_proxy}};
  for (const auto& [name, value] : vars) {
    if (value->empty()) continue;
    const std::string entry = std::string(name) + "=" + *value;
    bool placed = false;
    for (auto it = entries.begin(); it != entries.end();) {
      const size_t eq = it->find('=');
      if (eq == std::string::npos || !EqualNoCase(std::string_view(*it).substr(0, eq), name)) {
        ++it;
      } else if (!placed) {
        *it++ = entry;
        placed = true;
      } else {
        it = entries.erase(it);
      }
    }
    if (!placed) entries.push_back(entry);
  }
  return entries;
}

}  // namespace zelqora::installer
