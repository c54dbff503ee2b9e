#pragma once
// Windows command lines. A Windows program receives one string and splits it itself; the C
// runtime (and CommandLineToArgvW) split at blanks and tabs outside double quotes, read \" as
// a quote, and read backslashes literally unless they precede a quote. QuoteArg writes one
// element so that it reads back unchanged; ComposeCommandLine joins several. Pure functions,
// tested on every platform.
//
//   ComposeCommandLine({R"(C:\Program Files\Zelqora\zelqora-agent.exe)", "--config", cfg})
//   // "C:\Program Files\Zelqora\zelqora-agent.exe" --config C:\ProgramData\Zelqora\vm-agent.yaml

#include <string>
#include <string_view>
#include <vector>

namespace zelqora::platform {

// An element that is empty or holds a blank or tab is enclosed in double quotes; a double quote
// inside is escaped with a backslash; backslashes that precede an escaped or the closing double
// quote are doubled. Anything else is returned as it is.
std::string QuoteArg(std::string_view arg);

// The elements quoted one by one and joined with single blanks.
std::string ComposeCommandLine(const std::vector<std::string>& args);

// Splits a command line the way the C runtime does for argv (for tests and diagnostics).
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace zelqora::platform
