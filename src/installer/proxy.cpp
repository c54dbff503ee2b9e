/*
 * Checks proxy settings, packs them with the service's earlier environment entries into one text,
 * and folds both into a list of entries. The immediate action runs the two checks and then
 * EncodeEnvironment; the deferred one runs DecodeEnvironment, which repeats both checks, then
 * MergeEnvironment and last WithProxy, so that a proxy given now wins over an entry kept from
 * before. The functions share no state, and refusals come back as base::Error.
 */
#include "installer/proxy.h"

#include <cctype>
#include <charconv>
#include <set>

#include "base/quote.h"
#include "installer/fields.h"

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
    // Only the characters between the brackets are checked, not that they form an address.
    // "[::1]:8080" gives port "8080"; "[]" and "[::1]x" are refused.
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
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" has an empty
    // host, and "fe80::1" leaves ":1" as its port.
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
  // Tested before the URL's shape: IsHostPort would refuse "@" as well, but the message would not
  // say why.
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
  // Empty entries pass, so an unset NO_PROXY is accepted. Without a further comma, start ends up
  // one past the size, which stops the loop.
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

base::Error CheckEnvironmentEntries(const std::vector<std::string>& entries) {
  size_t total = 0;
  for (const std::string& e : entries) {
    // In a REG_MULTI_SZ value an empty entry would end the list early, and a NUL would split one
    // entry in two.
    if (e.empty() || e.find('\0') != std::string::npos) {
      return base::Error::New("an entry of the Environment value is empty or holds a NUL");
    }
    total += e.size();
  }
  if (entries.size() > kMaxEnvironmentEntries || total > kMaxEnvironmentTextBytes) {
    return base::Error::New("the Environment value holds more than " +
                            std::to_string(kMaxEnvironmentBytes / 1024) + " KiB");
  }
  return {};
}

std::string EncodeEnvironment(const EnvironmentData& d) {
  std::string out;
  // The three proxy fields are written even when empty, as "0:", because DecodeEnvironment tells
  // them from the kept entries by position alone. Both lists of pointers must keep the same order.
  for (const std::string* s : {&d.proxy.https_proxy, &d.proxy.http_proxy, &d.proxy.no_proxy}) {
    AppendField(out, *s);
  }
  for (const std::string& e : d.before) AppendField(out, e);
  return out;
}

base::Result<EnvironmentData> DecodeEnvironment(std::string_view text) {
  const base::Error bad = base::Error::New("malformed installer proxy data");
  if (text.size() > kMaxEnvironmentDataBytes) return bad;
  EnvironmentData d;
  for (std::string* s : {&d.proxy.https_proxy, &d.proxy.http_proxy, &d.proxy.no_proxy}) {
    if (!TakeField(text, *s)) return bad;
  }
  while (!text.empty()) {
    // The count is tested first, so a full list is refused before another entry is added.
    if (d.before.size() == kMaxEnvironmentEntries || !TakeField(text, d.before.emplace_back())) {
      return bad;
    }
  }
  if (base::Error err = CheckProxy(d.proxy)) return err;
  if (base::Error err = CheckEnvironmentEntries(d.before)) return err;
  return d;
}

namespace {

// The variable an entry sets, in lower case: the name before "=", or the whole entry.
std::string VariableOf(std::string_view entry) {
  std::string name(entry.substr(0, entry.find('=')));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

// Entries in `now` win, and names compare without case: now {"Path=a"} with before {"PATH=b",
// "X=1"} gives {"Path=a", "X=1"}. When the service was recreated without a value, the result is
// `before` unchanged.
std::vector<std::string> MergeEnvironment(std::vector<std::string> now,
                                          const std::vector<std::string>& before) {
  std::set<std::string> named;
  for (const std::string& e : now) named.insert(VariableOf(e));
  for (const std::string& e : before) {
    if (!named.contains(VariableOf(e))) now.push_back(e);
  }
  return now;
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
        // erase returns the following entry, so the iterator must not be advanced here as well.
        it = entries.erase(it);
      }
    }
    if (!placed) entries.push_back(entry);
  }
  return entries;
}

}  // namespace zelqora::installer
