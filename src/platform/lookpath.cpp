/*
 * Resolves a command name to a full path by walking a PATH-style list and asking a supplied
 * predicate about each candidate. SearchPath holds the rules for both platforms and reads neither
 * the environment nor the file system itself. HostPathSearch supplies the real PATH and a real
 * file check, and LookPath joins the two.
 */
#include "platform/lookpath.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/paths.h"

namespace zelqora::platform {

namespace {

// Empty pieces are kept: "a::b" gives "a", "" and "b", and an empty string gives one empty piece.
// The views point into the text behind `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasExtension(std::string_view name, const std::vector<std::string>& exts) {
  for (const auto& e : exts) {
    // The name must be longer than the extension, so ".exe" alone does not count as having one.
    // This also keeps the subtraction below from wrapping.
    if (name.size() <= e.size()) continue;
    std::string_view tail = name.substr(name.size() - e.size());
    bool eq = true;
    for (size_t i = 0; i < e.size() && eq; ++i) eq = Lower(tail[i]) == Lower(e[i]);
    if (eq) return true;
  }
  return false;
}

}  // namespace

bool IsAbsPath(std::string_view p, bool windows) {
  if (!windows) return !p.empty() && p[0] == '/';
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  // A drive letter needs a separator after its colon: "C:x" depends on the current folder of that
  // drive and is refused. So is "\x", which has one leading separator where a UNC path has two.
  bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
               p[1] == ':' && sep(p[2]);
  bool unc = p.size() >= 2 && sep(p[0]) && sep(p[1]);
  return drive || unc;
}

std::optional<std::string> SearchPath(std::string_view name, const PathSearch& s) {
  // Calling an empty std::function would throw, so a search without a predicate finds nothing
  // instead.
  if (name.empty() || !s.is_executable) return std::nullopt;
  std::vector<std::string> exts;
  if (s.windows) {
    // A named string, because the views that Split returns point into it during the loop.
    const std::string pathext = s.pathext.empty() ? ".com;.exe;.bat;.cmd" : s.pathext;
    for (auto e : Split(pathext, ';')) {
      if (!e.empty() && e[0] == '.') exts.emplace_back(e);
    }
  }
  for (std::string_view dir : Split(s.path_env, s.windows ? ';' : ':')) {
    if (s.windows && dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    // Empty entries mean the current folder and relative ones depend on it: neither counts.
    if (!IsAbsPath(dir, s.windows)) continue;
    std::string base = s.windows ? WindowsJoin({std::string(dir), std::string(name)})
                                 : std::string(dir) + "/" + std::string(name);
    // On Windows "tool.exe" is tried as it stands and then with each extension added, while a bare
    // "tool" is tried only with extensions. Elsewhere the plain name is the one candidate per
    // folder. Extensions are exhausted within a folder before the next folder, so folder order
    // outranks extension order.
    if (!s.windows || HasExtension(name, exts)) {
      if (s.is_executable(base)) return base;
      if (!s.windows) continue;
    }
    for (const auto& e : exts) {
      std::string candidate = base + e;
      if (s.is_executable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool IsFileNotDir(const std::string& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

PathSearch HostPathSearch() {
  PathSearch s;
  s.path_env = Getenv("PATH");
#ifdef _WIN32
  s.windows = true;
  s.pathext = Getenv("PATHEXT");
  s.is_executable = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
#else
  s.is_executable = [](const std::string& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    auto x = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    // One execute bit of the three is enough, whichever user the process runs as.
    return (st.permissions() & x) != fs::perms::none;
  };
#endif
  return s;
}

std::optional<std::string> LookPath(std::string_view name) {
  return SearchPath(name, HostPathSearch());
}

}  // namespace zelqora::platform
