// Command line, environment and absolute paths on POSIX: the bytes as the system gives them.
#include "platform/environment.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"

namespace zelqora::platform {

base::Result<std::vector<std::string>> ProgramArguments(int argc, char** argv) {
  // With argc 0, argv + 1 would lie past argv + argc and the range would run backwards.
  if (argc < 1) return std::vector<std::string>();
  return std::vector<std::string>(argv + 1, argv + argc);
}

base::Result<std::string> LookupEnv(const char* name) {
  const char* v = std::getenv(name);
  // Unset and empty look the same to the caller: both give an empty string, not an error.
  return v ? std::string(v) : std::string();
}

void SetEnvUnlessSet(const char* name, const char* value) { ::setenv(name, value, 0); }

void SetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }

base::Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return Join({path});
  std::string cwd(256, '\0');
  // ERANGE means the buffer is too small, so it doubles: 256, 512 and on.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return base::Wrap("current folder", base::Error::FromErrno(errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the zero padding, which would otherwise sit between the folder and `path`.
  cwd.resize(cwd.find('\0'));
  return Join({cwd, path});
}

}  // namespace zelqora::platform
