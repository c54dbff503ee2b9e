/*
 * Turns the argument list into Options in one pass from left to right. Each option is split into a
 * name and an optional value, then matched first against the switches and then against the text
 * options. Results are written straight into the caller's struct, so options read before an error
 * or a help request stay set, and a repeated option keeps its last value.
 */
#include "cmd/zelqora-agent/options.h"

#include "base/quote.h"

namespace zelqora::cmd {

namespace {

// Leaves `out` untouched when the text is none of the accepted spellings.
bool ParseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

ParseOutcome ParseOptions(const std::vector<std::string>& args, Options& opts) {
  auto fail = [](std::string msg) { return ParseOutcome{ParseOutcome::kError, std::move(msg)}; };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is too short to be an option and stops parsing too.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option: stop
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    // With two dashes removed, "---config" leaves "-config" and is refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "-config=a=b" gives the value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return ParseOutcome{ParseOutcome::kHelp, ""};
    bool* flag = nullptr;
    if (name == "version") flag = &opts.version;
    if (name == "check") flag = &opts.check;
    if (flag) {
      // A switch never takes the next argument: "-check false" turns check on, and parsing then
      // stops at "false".
      bool on = true;
      if (has_value && !ParseBool(value, on)) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + name +
                    ": parse error");
      }
      *flag = on;
      continue;
    }
    std::string* target = nullptr;
    if (name == "config") target = &opts.config;
    if (name == "service") target = &opts.service;
    if (name == "service-account") target = &opts.service_account;
    if (!target) return fail("flag provided but not defined: -" + name);
    if (!has_value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like, even with a leading dash; the increment keeps the loop from
      // reading it again as an option.
      value = args[++i];
    }
    *target = value;
  }
  return {};
}

std::string Usage(const Options& d) {
  std::string u = "Usage of zelqora-agent:\n";
  u += "  -check\n    \tcollect once, print the figures and check the installation, then exit\n";
  u += "  -config string\n    \tpath to config file (default " + base::Quote(d.config) + ")\n";
  u += "  -service string\n    \tservice action (install, uninstall, start, stop, or run)\n";
  u += "  -service-account string\n    \tWindows account used to run the service\n";
  u += "  -version\n    \tprint version and exit\n";
  return u;
}

}  // namespace zelqora::cmd
