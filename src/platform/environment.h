#pragma once
// The program's command line and environment as UTF-8, and absolute paths.
//
// Windows keeps both in UTF-16. The C runtime's narrow argv and getenv translate them to the
// ANSI code page, where a letter outside that page becomes '?' (a different path, or no path at
// all), so the Windows side reads them wide and converts them exactly; elsewhere they are taken
// as they are. A value that is not text (UTF-16 with an unpaired surrogate, which Windows does
// not reject) is an error, never a guess.
//
//   auto args = platform::ProgramArguments(argc, argv);   // without the program's name
//   if (!args.ok()) { /* print args.error(), exit with a usage status */ }

#include <string>
#include <vector>

#include "base/error.h"

namespace zelqora::platform {

// The arguments after the program's name. On Windows they come from GetCommandLineW (argc and
// argv are not used).
base::Result<std::vector<std::string>> ProgramArguments(int argc, char** argv);

// An environment variable's value; empty when it is unset. Fails when the value cannot be
// converted to UTF-8; the error names the variable.
base::Result<std::string> LookupEnv(const char* name);

// Sets an environment variable of this process, unless it is already set (to anything, empty
// included): what an administrator set stays. For libraries that read the environment once,
// before the program has other threads.
void SetEnvUnlessSet(const char* name, const char* value);

// Sets an environment variable of this process, whatever it was. Same use as SetEnvUnlessSet.
void SetEnv(const char* name, const char* value);

// `path` made absolute against the current folder, and cleaned (as Join cleans).
base::Result<std::string> AbsolutePath(const std::string& path);

}  // namespace zelqora::platform
