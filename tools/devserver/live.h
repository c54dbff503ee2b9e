#pragma once
// What the live page and the Prometheus exposition show of each agent: its newest batch, its
// delivery counts, and a ring of the charted figures over the last 15 minutes.
//
//   LiveView live;
//   live.Add("agent-0001", batch, now, replayed);   // every stored batch, in arrival order
//   ++live.Delivery("agent-0001", now)->received;   // delivery, per agent (null: no room)
//   std::string j = live.Series("agent-0001", since_seq);
//
// Memory is bounded whatever the agents send: at most kMaxAgents agents (the one heard from
// longest ago makes room), kMaxSamples samples each within kWindow of the agent's newest, at most
// kMaxSeries charted series per agent with names of at most kMaxNameBytes.
//
// Not thread-safe: the server holds its own lock around it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/metrics/v1/metrics.pb.h"

namespace zelqora::devserver {

namespace pb = ::zelqora::metrics::v1;

// Milliseconds since the Unix epoch, as batches stamp their time.
inline int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// `j` as JSON text; bytes that are not UTF-8 become U+FFFD instead of an exception.
std::string Text(const nlohmann::json& j);

// What became of one agent's batches.
struct AgentDelivery {
  uint64_t received = 0;            // read, copies included
  uint64_t duplicates = 0;          // copies of batches already stored
  uint64_t duplicates_dropped = 0;  // of those, dropped on acknowledging streams
  uint64_t invalid = 0;             // refused for a malformed id
  uint64_t acked = 0;               // batch ids named in ACKs written to it
  uint64_t Unique() const { return received - invalid - duplicates; }
};

// One agent as the view knows it.
struct LiveAgent {
  // The newest live batch; a replayed one only when it is newer than that (after an outage).
  pb::MetricsBatch latest;
  bool has_batch = false;
  std::chrono::system_clock::time_point last_arrival;  // of any batch, replayed included
  AgentDelivery delivery;
  // Charted figures: Sample::values[i] belongs to series[i]; NaN where a batch lacked it.
  std::vector<std::string> series;
  std::unordered_map<std::string, size_t> series_index;  // name -> its place in `series`
  struct Sample {
    int64_t t_ms;  // the batch's time stamp
    uint64_t seq;  // order of arrival, across every agent
    std::vector<float> values;
  };
  std::deque<Sample> ring;  // by t_ms
};

class LiveView {
 public:
  static constexpr size_t kMaxAgents = 64;
  static constexpr size_t kMaxSamples = 2000;
  static constexpr size_t kMaxSeries = 256;
  static constexpr size_t kMaxNameBytes = 200;
  static constexpr std::chrono::minutes kWindow{15};
  // A batch stamped further ahead of the server's clock than this is not charted: one bogus
  // stamp would otherwise push every real sample out of the window.
  static constexpr std::chrono::minutes kFutureSlack{1};

  // A stored batch of `agent`, arrived at `now`; `replayed`: sent again from the agent's log,
  // not built just now.
  void Add(const std::string& agent, const pb::MetricsBatch& batch,
           std::chrono::system_clock::time_point now, bool replayed);
  // Delivery counts of `agent`; null for one the view has no room for.
  AgentDelivery* Delivery(const std::string& agent, std::chrono::system_clock::time_point now);

  const std::map<std::string, LiveAgent>& Agents() const { return agents_; }
  const LiveAgent* Find(const std::string& agent) const;

  // The agent's charted samples that arrived after `since_seq`, oldest first:
  // {"seq": newest seq, "t": [ms...], "series": {name: [value or null, ...]}} as JSON text.
  std::string Series(const std::string& agent, uint64_t since_seq) const;

  // The figures charted for one batch, by series name: "cpu", "iowait", "mem",
  // "vol_use:<mount>", "dev_read:<device>", "dev_write:<device>", "if_rx:<interface>",
  // "if_tx:<interface>", "gpu_util:<index>", "gpu_mem:<index>", "gpu_temp:<index>".
  static std::vector<std::pair<std::string, double>> Figures(const pb::MetricsBatch& batch);

 private:
  LiveAgent* Slot(const std::string& agent, std::chrono::system_clock::time_point now);

  std::map<std::string, LiveAgent> agents_;
  uint64_t next_seq_ = 1;
};

}  // namespace zelqora::devserver
