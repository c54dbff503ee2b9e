#pragma once
// What the Windows installer (packaging/windows) writes into the data root: the configuration
// file when there is none yet, from the installer's properties for the control plane's URL and
// the collector endpoint override, and the one-time registration token, exactly as given.
//
// The installer's custom actions (actions.cpp, a DLL inside the MSI) read the properties in an
// immediate action, check them and pass them on in one text (EncodeSetup) to the deferred
// action that runs as SYSTEM, which decodes them and calls ApplySetup after the data root got
// its access list.
//
//   SetupValues v{"https://cmp.example.com", "", token};
//   if (base::Error err = CheckSetup(v)) ...;
//   base::Error err = ApplySetup(*DecodeSetup(EncodeSetup(v)), root, platform::RealFileSystem());

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace zelqora::installer {

struct SetupValues {
  std::string cmp_api_url;                  // empty: not set by the installer
  std::string collector_endpoint_override;  // empty: not set by the installer
  std::string token;                        // empty: no token to write
};

// Bounds on what the installer accepts.
inline constexpr size_t kMaxURLBytes = 2048;
inline constexpr size_t kMaxEndpointBytes = 255;
inline constexpr size_t kMaxTokenBytes = 4096;

// The URL is http or https without blanks or control characters; the endpoint is host:port
// (letters, digits, ".-_:[]"); the token is at most kMaxTokenBytes with no NUL. Errors name
// the property, never the token's value.
base::Error CheckSetup(const SetupValues& v);

// The three values in one text that keeps every byte: "<length>:<bytes>" for each, in order.
std::string EncodeSetup(const SetupValues& v);
// The reverse; any other text (a wrong length, something left over, too long) is an error.
base::Result<SetupValues> DecodeSetup(std::string_view text);

// The configuration file the installer writes when there is none: the keys given, as YAML
// double-quoted strings, the rest left to the defaults.
std::string InitialConfig(const SetupValues& v);

// In `root`: writes vm-agent.yaml from InitialConfig only when no such file exists (an existing
// one, edited or not, stays as it is), and, when a token is given, replaces the token file with
// exactly its bytes (through an owner-only temporary file, so no reader sees part of it).
base::Error ApplySetup(const SetupValues& v, const std::string& root, platform::FileSystem& fs);

}  // namespace zelqora::installer
