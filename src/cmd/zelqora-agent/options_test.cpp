/*
 * Tests the command-line parser and the usage text through tables of arguments and expected
 * results. Successful cases compare all five fields, so an option that wrote to the wrong place
 * would show up. Failing cases compare the whole message, which makes the wording part of what is
 * fixed here.
 */
#include "cmd/zelqora-agent/options.h"

#include <gtest/gtest.h>

namespace zelqora::cmd {
namespace {

// Each expected Options lists its fields in declaration order: config, service, service_account,
// version, check. Rows that leave out the last one expect check to be false.
TEST(ParseOptions, DashFormsValueFormsAndStop) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  } cases[] = {
      {{"--config", "/etc/a.yaml"}, {"/etc/a.yaml", "", "", false}},
      {{"-config=/etc/b.yaml"}, {"/etc/b.yaml", "", "", false}},
      {{"--config=/x", "-service", "run", "--service-account=NT SERVICE\\z"},
       {"/x", "run", "NT SERVICE\\z", false}},
      {{"-version"}, {"def", "", "", true}},
      {{"--version=true"}, {"def", "", "", true}},
      {{"-version=0"}, {"def", "", "", false}},
      {{"positional", "-version"}, {"def", "", "", false}},  // stops at the first non-option
      {{"-service", "stop", "extra", "-config", "ignored"}, {"def", "stop", "", false}},
      {{"--", "-version"}, {"def", "", "", false}},
      {{"-config", "-version"}, {"-version", "", "", false}},  // a value may start with a dash
      {{"-check"}, {"def", "", "", false, true}},
      {{"--check", "-config", "/etc/c.yaml"}, {"/etc/c.yaml", "", "", false, true}},
      {{"-config=/etc/d.yaml", "-check=true"}, {"/etc/d.yaml", "", "", false, true}},
      {{"-check=false"}, {"def", "", "", false, false}},
      {{"run", "-check"}, {"def", "", "", false, false}},
  };
  for (const auto& c : cases) {
    Options o;
    // A fresh struct for each row keeps settings from leaking between cases, and "def" shows
    // whether -config was left alone or overwritten.
    o.config = "def";
    ParseOutcome r = ParseOptions(c.args, o);
    ASSERT_EQ(r.kind, ParseOutcome::kOk) << r.error;
    EXPECT_EQ(o.config, c.want.config);
    EXPECT_EQ(o.service, c.want.service);
    EXPECT_EQ(o.service_account, c.want.service_account);
    EXPECT_EQ(o.version, c.want.version);
    EXPECT_EQ(o.check, c.want.check) << c.args[0];
  }
}

// One Options is shared by all these calls, since only the outcome and its message are checked,
// not the fields.
TEST(ParseOptions, HelpAndErrors) {
  Options o;
  EXPECT_EQ(ParseOptions({"-h"}, o).kind, ParseOutcome::kHelp);
  EXPECT_EQ(ParseOptions({"--help"}, o).kind, ParseOutcome::kHelp);
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-check=often"}, "invalid boolean value \"often\" for -check: parse error"},
  };
  for (const auto& c : cases) {
    ParseOutcome r = ParseOptions(c.args, o);
    EXPECT_EQ(r.kind, ParseOutcome::kError);
    EXPECT_EQ(r.error, c.error);
  }
}

// The default path is printed quoted with its backslashes escaped: each single backslash in the
// path appears as two in the text, written as four in the literal below.
TEST(Usage, ListsEveryOptionWithHelpAndDefault) {
  Options d;
  d.config = "C:\\ProgramData\\Zelqora\\vm-agent.yaml";
  std::string u = Usage(d);
  for (const char* want :
       {"-config string",
        "path to config file (default \"C:\\\\ProgramData\\\\Zelqora\\\\vm-agent.yaml\")",
        "service action (install, uninstall, start, stop, or run)",
        "Windows account used to run the service", "-version", "print version and exit", "-check",
        "collect once, print the figures and check the installation, then exit"}) {
    // Looks for each piece anywhere in the text, so the order and spacing of the options are not
    // checked.
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace zelqora::cmd
