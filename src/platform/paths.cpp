#include "platform/paths.h"

#include "platform/environment.h"

namespace zelqora::platform {

namespace {

bool IsSep(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// Splits on separators, drops "." and empty parts, lets ".." cancel the part before it. A
// leading ".." that has nothing to cancel is kept for relative paths and dropped at a root.
std::string Clean(const std::vector<std::string>& elems, bool windows) {
  const char sep = windows ? '\\' : '/';
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += sep;
    joined += e;
  }
  if (joined.empty()) return ".";
  // Root prefix: "C:" volume, and whether the path starts at a separator.
  std::string prefix;
  size_t i = 0;
  if (windows && joined.size() >= 2 && joined[1] == ':' &&
      ((joined[0] >= 'A' && joined[0] <= 'Z') || (joined[0] >= 'a' && joined[0] <= 'z'))) {
    prefix = joined.substr(0, 2);
    i = 2;
  }
  bool rooted = i < joined.size() && IsSep(joined[i], windows);
  // A Windows UNC path (\\server\share) keeps its two leading separators.
  bool unc = windows && prefix.empty() && joined.size() >= 2 && IsSep(joined[0], true) &&
             IsSep(joined[1], true);
  std::vector<std::string> parts;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(cur);
      }
    } else {
      parts.push_back(cur);
    }
    cur.clear();
  };
  for (; i < joined.size(); ++i) {
    if (IsSep(joined[i], windows)) {
      flush();
    } else {
      cur += joined[i];
    }
  }
  flush();
  std::string out = prefix;
  if (unc) out += sep;
  if (rooted) out += sep;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string WindowsJoin(const std::vector<std::string>& elems) { return Clean(elems, true); }

std::string Join(const std::vector<std::string>& elems) {
#ifdef _WIN32
  return Clean(elems, true);
#else
  return Clean(elems, false);
#endif
}

std::string DirOf(const std::string& path) {
#ifdef _WIN32
  size_t slash = path.find_last_of("/\\");
#else
  size_t slash = path.find_last_of('/');
#endif
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

std::string Getenv(const char* name) {
  auto v = LookupEnv(name);
  return v.ok() ? std::move(*v) : std::string();
}

base::Error CheckPathEnvironment() {
  auto v = LookupEnv("ProgramData");
  return v.ok() ? base::Error() : v.error();
}

std::string ProgramData() {
  std::string v = Getenv("ProgramData");
  if (!v.empty()) return v;
#ifdef _WIN32
  return "C:\\ProgramData";
#else
  return "/var/lib";
#endif
}

std::string DataRoot() {
#ifdef _WIN32
  return Join({ProgramData(), "Zelqora"});
#else
  // Without ProgramData the machine-wide home is /var/lib/zelqora, the usual place for a
  // service's state on Linux.
  std::string v = Getenv("ProgramData");
  if (v.empty()) return "/var/lib/zelqora";
  return Join({v, "Zelqora"});
#endif
}

std::string DefaultConfigPath() { return Join({DataRoot(), "vm-agent.yaml"}); }
std::string DefaultTokenPath() { return Join({DataRoot(), "token"}); }
std::string DefaultStatePath() { return Join({DataRoot(), "state.json"}); }
std::string DefaultWALDir() { return Join({DataRoot(), "wal"}); }
std::string DefaultLogPath() { return Join({DataRoot(), "logs", "agent.log"}); }

}  // namespace zelqora::platform
