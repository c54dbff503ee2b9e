#include "platform/cmdline.h"

namespace zelqora::platform {

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool space = arg.find_first_of(" \t") != std::string_view::npos;
  bool special = arg.find_first_of("\"\\") != std::string_view::npos;
  if (!space && !special) return std::string(arg);
  if (!special) return "\"" + std::string(arg) + "\"";
  std::string out;
  out.reserve(arg.size() + 8);
  if (space) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      // The backslashes before a quote are doubled, and one more escapes the quote itself.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (space) {
    // Backslashes at the end would otherwise escape the closing quote.
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string ComposeCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += QuoteArg(a);
  }
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string cur;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < line.size() && line[i] == '"') {
          // 2n backslashes + quote: n backslashes and a delimiter; 2n+1: n and a literal quote.
          cur.append(n / 2, '\\');
          if (n % 2 == 1) {
            cur += '"';
          } else {
            quoted = !quoted;
          }
        } else {
          cur.append(n, '\\');
          --i;
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, "" is a literal quote (the C runtime's rule since 2008).
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          cur += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      cur += c;
    }
    out.push_back(std::move(cur));
  }
  return out;
}

}  // namespace zelqora::platform
