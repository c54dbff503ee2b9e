/*
 * Decides from text alone, with no lookup, whether an address, host or interface is the loopback.
 * IsLoopbackHost accepts the word "localhost" and otherwise strips URL brackets and defers to
 * IsLoopbackIP, which parses with inet_pton. IsLoopbackInterface stands apart and compares an
 * interface's name and flag words.
 */
#include "platform/loopback.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "base/utf8.h"

namespace zelqora::platform {

bool IsLoopbackIP(std::string_view ip, bool* is_ip) {
  bool parsed = false;
  bool loopback = false;
  // inet_pton reads up to a NUL: text with one inside is not an address.
  if (ip.find('\0') == std::string_view::npos) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(ip);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
      parsed = true;
      // The address is stored in network byte order, so the first byte in memory is the first
      // octet on every host.
      loopback = reinterpret_cast<const unsigned char*>(&v4)[0] == 127;
    } else if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
      parsed = true;
      const unsigned char* b = v6.s6_addr;
      bool zero80 = true;  // the first ten bytes
      for (int i = 0; i < 10; ++i) zero80 = zero80 && b[i] == 0;
      bool v6_loopback = zero80 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 &&
                         b[14] == 0 && b[15] == 1;
      bool v4_mapped = zero80 && b[10] == 0xFF && b[11] == 0xFF && b[12] == 127;
      loopback = v6_loopback || v4_mapped;
    }
  }
  if (is_ip) *is_ip = parsed;
  return loopback;
}

bool IsLoopbackHost(std::string_view host) {
  static constexpr std::string_view kLocalhost = "localhost";
  // Equal lengths keep the index below in range and rule out "localhost." at once.
  if (host.size() == kLocalhost.size()) {
    bool eq = true;
    for (size_t i = 0; i < host.size() && eq; ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      eq = c == kLocalhost[i];
    }
    if (eq) return true;
  }
  // "[]" is too short to be stripped and then fails to parse as an address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return IsLoopbackIP(host);
}

bool IsLoopbackInterface(std::string_view name, const std::vector<std::string>& flags) {
  if (name == "lo") return true;
  static constexpr std::string_view kWord = "loopback";
  for (const auto& f : flags) {
    // Unicode simple case folding: besides the ASCII letters, only the Kelvin sign (U+212A)
    // folds onto a letter of "loopback".
    std::string_view rest = f;
    size_t k = 0;
    bool eq = true;
    while (eq && !rest.empty()) {
      base::Rune r = base::DecodeRune(rest);
      rest.remove_prefix(r.len);
      int32_t c = r.cp;
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      if (c == 0x212A) c = 'k';
      // The bound is tested before the index, so "loopbacks" stops at its ninth character. A
      // shorter word such as "loop" leaves the loop with `eq` true and is refused by the length
      // test after it.
      eq = k < kWord.size() && c == kWord[k];
      ++k;
    }
    if (eq && k == kWord.size()) return true;
  }
  return false;
}

}  // namespace zelqora::platform
