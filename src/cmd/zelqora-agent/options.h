#pragma once
// The command line: -check, -config, -service, -service-account, -version. An option takes one or
// two leading dashes; a text option takes its value as the next argument or after "="; a switch is
// on when named alone or set to a true value after "=". Parsing stops at the first argument that
// is not an option.

#include <string>
#include <vector>

namespace zelqora::cmd {

struct Options {
  std::string config;
  std::string service;
  std::string service_account;
  bool version = false;
  bool check = false;
};

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError } kind = kOk;
  std::string error;  // the parser's message when kind is kError
};

// Parses args (without the program name) into opts, which holds the defaults on entry.
ParseOutcome ParseOptions(const std::vector<std::string>& args, Options& opts);

// The usage summary: the five options with their help texts and defaults.
std::string Usage(const Options& defaults);

}  // namespace zelqora::cmd
