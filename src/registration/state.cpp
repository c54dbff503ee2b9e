#include "registration/state.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "platform/paths.h"
#include "registration/json_read.h"

namespace zelqora::registration {

base::Result<std::string> MarshalState(const State& st) {
  nlohmann::ordered_json j;
  j["agent_id"] = st.agent_id;
  j["vm_id"] = st.vm_id;
  j["org_id"] = st.org_id;
  j["region"] = st.region;
  j["refresh_token"] = st.refresh_token;
  if (!st.collector_endpoint.empty()) j["collector_endpoint"] = st.collector_endpoint;
  j["registered_at"] = st.registered_at;
  try {
    return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    // Only invalid UTF-8 gets here; the message names a byte offset, not the text.
    std::string msg = e.what();
    if (size_t close = msg.find("] "); close != std::string::npos) msg.erase(0, close + 2);
    return base::Error::New(msg);
  }
}

base::Result<State> LoadState(const std::string& path) {
  auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return base::Wrap("state: read", bytes.error());
  auto obj = ParseObject(*bytes);
  if (!obj.ok()) return base::Wrap("state: parse JSON", obj.error());
  State st;
  for (auto [key, field] : {std::pair{"agent_id", &st.agent_id},
                            {"vm_id", &st.vm_id},
                            {"org_id", &st.org_id},
                            {"region", &st.region},
                            {"refresh_token", &st.refresh_token},
                            {"collector_endpoint", &st.collector_endpoint},
                            {"registered_at", &st.registered_at}}) {
    if (base::Error err = ReadString(*obj, key, *field))
      return base::Wrap("state: parse JSON", err);
  }
  return st;
}

// Written beside the target and renamed over it, so a reader sees the whole old file or the
// whole new one. The bytes are on disk before the rename and the rename is on disk after the
// folder is flushed: the registration token is deleted once this succeeds, so losing the file
// to a power cut would leave the machine unable ever to authenticate again.
base::Error State::Save(const std::string& path, platform::FileSystem& fs) const {
  auto bytes = MarshalState(*this);
  if (!bytes.ok()) return base::Wrap("state: marshal", bytes.error());
  const std::string dir = platform::DirOf(path);
  // Created owner-only: the file holds the refresh token.
  auto tmp = platform::CreateTemp(fs, dir, ".state-", ".tmp");
  if (!tmp.ok()) return base::Wrap("state: create temp", tmp.error());
  platform::File& file = *tmp->file;
  auto fail = [&](std::string_view what, base::Error cause) {
    tmp->file.reset();  // closes it unless Close already did
    (void)fs.Remove(tmp->path);  // one left behind is owner-only, as the state; `cause` says why
    return base::Wrap(what, cause);
  };
  if (base::Error err = file.WriteAll(*bytes)) return fail("state: write temp", err);
  if (base::Error err = file.RestrictToOwner()) return fail("state: chmod temp", err);
  if (base::Error err = file.Sync()) return fail("state: sync temp", err);
  if (base::Error err = file.Close()) return fail("state: close temp", err);
  if (base::Error err = fs.Replace(tmp->path, path)) return fail("state: rename", err);
  // Best effort: the new file is complete either way, and some file systems refuse to flush a
  // folder; failing here would only make the caller write the same file again.
  (void)fs.SyncDir(dir);
  return {};
}

}  // namespace zelqora::registration
