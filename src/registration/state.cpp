#include "registration/state.h"

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "registration/file_ops.h"
#include "registration/json_read.h"

namespace zelqora::registration {
namespace {

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
#ifdef _WIN32
  slash = path.find_last_of("/\\");
#endif
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

}  // namespace

base::Result<std::string> MarshalState(const State& st) {
  nlohmann::ordered_json j;
  j["agent_id"] = st.AgentID;
  j["vm_id"] = st.VmID;
  j["org_id"] = st.OrgID;
  j["region"] = st.Region;
  j["refresh_token"] = st.RefreshToken;
  if (!st.CollectorEndpoint.empty()) j["collector_endpoint"] = st.CollectorEndpoint;
  j["registered_at"] = st.RegisteredAt;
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
  auto obj = parseObject(*bytes);
  if (!obj.ok()) return base::Wrap("state: parse JSON", obj.error());
  State st;
  for (auto [key, field] : {std::pair{"agent_id", &st.AgentID},
                            {"vm_id", &st.VmID},
                            {"org_id", &st.OrgID},
                            {"region", &st.Region},
                            {"refresh_token", &st.RefreshToken},
                            {"collector_endpoint", &st.CollectorEndpoint},
                            {"registered_at", &st.RegisteredAt}}) {
    if (base::Error err = readString(*obj, key, *field))
      return base::Wrap("state: parse JSON", err);
  }
  return st;
}

// Written beside the target and renamed over it, so a reader sees the whole old file or the
// whole new one. The bytes are on disk before the rename and the rename is on disk after the
// folder is flushed: the registration token is deleted once this succeeds, so losing the file
// to a power cut would leave the machine unable ever to authenticate again.
base::Error State::Save(const std::string& path) const {
  auto bytes = MarshalState(*this);
  if (!bytes.ok()) return base::Wrap("state: marshal", bytes.error());
  const std::string dir = dirOf(path);
  auto tmp = createTemp(dir);
  if (!tmp.ok()) return base::Wrap("state: create temp", tmp.error());
  auto fail = [&](std::string_view what, base::Error cause, bool close) {
    if (close) closeTemp(tmp->handle);
    removeFile(tmp->path);
    return base::Wrap(what, cause);
  };
  if (base::Error err = writeTemp(tmp->handle, *bytes)) return fail("state: write temp", err, true);
  if (base::Error err = chmodTemp(tmp->handle)) return fail("state: chmod temp", err, true);
  if (base::Error err = syncTemp(tmp->handle)) return fail("state: sync temp", err, true);
  if (base::Error err = closeTemp(tmp->handle)) return fail("state: close temp", err, false);
  if (base::Error err = renameFile(tmp->path, path)) return fail("state: rename", err, false);
  // Best effort: the new file is complete either way, and some file systems refuse to flush a
  // folder; failing here would only make the caller write the same file again.
  syncDir(dir);
  return {};
}

}  // namespace zelqora::registration
