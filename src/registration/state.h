#pragma once
// The registration state: the agent's identity and its long-lived refresh token, kept in a small
// JSON file ("state.json" in the data root) so that later starts skip registration.
//
//   auto st = registration::LoadState(path);      // "state: read: ..." keeps ErrNotExist()
//   if (!st) ...;
//   base::Error err = st->Save(path);               // atomic replace, owner-only mode
//
// The file is one JSON object, two-space indented, members in field order, no newline after
// the closing brace; "collector_endpoint" is left out when empty. The reader accepts any JSON
// object: members in any order, unknown members ignored, missing ones empty.

#include <string>

#include "base/error.h"
#include "platform/fs.h"

namespace zelqora::registration {

struct State {
  std::string agent_id;            // "agent_id"
  std::string vm_id;               // "vm_id"
  std::string org_id;              // "org_id"
  std::string region;              // "region"
  std::string refresh_token;       // "refresh_token" (a secret)
  std::string collector_endpoint;  // "collector_endpoint", omitted from the file when empty
  std::string registered_at;       // "registered_at", UTC RFC 3339, whole seconds, "Z"

  // Replaces the file at `path` with this record: a temporary ".state-<n>.tmp" beside it, mode
  // 0600, flushed to disk, renamed over `path`, then the folder flushed. Errors: "state:
  // marshal: ", "state: create temp: ", "state: write temp: ", "state: chmod temp: ", "state:
  // sync temp: ", "state: close temp: ", "state: rename: " with the cause attached. On failure
  // an existing file stays as it was and no temporary file is left behind.
  base::Error Save(const std::string& path,
                   platform::FileSystem& fs = platform::RealFileSystem()) const;

  bool operator==(const State&) const = default;
};

// Reads and decodes the file. Errors: "state: read: <os error>" (a missing file Is
// base::ErrNotExist()) and "state: parse JSON: <reader error>" for bytes that are not one JSON
// object of string members (an empty file included).
base::Result<State> LoadState(const std::string& path);

// The exact bytes Save writes for `st`; fails only for text that is not valid UTF-8.
base::Result<std::string> MarshalState(const State& st);

}  // namespace zelqora::registration
