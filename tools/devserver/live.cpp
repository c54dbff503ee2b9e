#include "tools/devserver/live.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelqora::devserver {

std::string Text(const nlohmann::json& j) {
  // Agents' texts reach here through protobuf and JSON parsers that keep them valid UTF-8; should
  // one slip through, it is shown with replacement characters rather than failing the answer.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::pair<std::string, double>> LiveView::Figures(const pb::MetricsBatch& b) {
  std::vector<std::pair<std::string, double>> out;
  const auto& s = b.system();
  out.emplace_back("cpu", s.cpu_usage_pct());
  out.emplace_back("iowait", s.cpu_iowait_pct());
  out.emplace_back("mem", s.mem_usage_pct());
  // A volume's capacity comes in an entry named by its mount point, its throughput in one named
  // by its device alone.
  for (const auto& d : b.disks()) {
    if (!d.mount_point().empty()) {
      out.emplace_back("vol_use:" + d.mount_point(), d.usage_pct());
    } else {
      out.emplace_back("dev_read:" + d.device(), static_cast<double>(d.read_bytes_per_sec()));
      out.emplace_back("dev_write:" + d.device(), static_cast<double>(d.write_bytes_per_sec()));
    }
  }
  for (const auto& n : b.networks()) {
    out.emplace_back("if_rx:" + n.interface_name(), static_cast<double>(n.rx_bytes_per_sec()));
    out.emplace_back("if_tx:" + n.interface_name(), static_cast<double>(n.tx_bytes_per_sec()));
  }
  for (const auto& g : b.gpus()) {
    std::string idx = std::to_string(g.gpu_index());
    out.emplace_back("gpu_util:" + idx, g.utilization_pct());
    out.emplace_back("gpu_mem:" + idx, g.memory_used_pct());
    out.emplace_back("gpu_temp:" + idx, g.temperature_celsius());
  }
  return out;
}

LiveAgent* LiveView::Slot(const std::string& agent, std::chrono::system_clock::time_point now) {
  if (agent.empty() || agent.size() > kMaxNameBytes) return nullptr;
  auto it = agents_.find(agent);
  if (it != agents_.end()) return &it->second;
  if (agents_.size() >= kMaxAgents) {
    auto oldest = std::min_element(
        agents_.begin(), agents_.end(),
        [](const auto& a, const auto& b) { return a.second.last_arrival < b.second.last_arrival; });
    agents_.erase(oldest);
  }
  LiveAgent& a = agents_[agent];
  a.last_arrival = now;
  return &a;
}

AgentDelivery* LiveView::Delivery(const std::string& agent,
                                  std::chrono::system_clock::time_point now) {
  LiveAgent* a = Slot(agent, now);
  return a ? &a->delivery : nullptr;
}

const LiveAgent* LiveView::Find(const std::string& agent) const {
  auto it = agents_.find(agent);
  return it == agents_.end() ? nullptr : &it->second;
}

void LiveView::Add(const std::string& agent, const pb::MetricsBatch& batch,
                   std::chrono::system_clock::time_point now, bool replayed) {
  LiveAgent* a = Slot(agent, now);
  if (!a) return;
  a->last_arrival = now;
  // By arrival rather than by time stamp alone: one batch stamped far ahead would otherwise hide
  // every live one after it.
  if (!a->has_batch || !replayed || batch.timestamp_ms() > a->latest.timestamp_ms()) {
    a->latest = batch;
    a->has_batch = true;
  }
  const int64_t t = batch.timestamp_ms();
  if (t > UnixMs(now + kFutureSlack)) return;
  const int64_t window = std::chrono::duration_cast<std::chrono::milliseconds>(kWindow).count();
  if (!a->ring.empty() && t < a->ring.back().t_ms - window) return;  // older than the window

  LiveAgent::Sample sample{t, next_seq_++, {}};
  for (auto& [name, value] : Figures(batch)) {
    if (name.size() > kMaxNameBytes) continue;
    auto pos = a->series_index.find(name);
    if (pos == a->series_index.end()) {
      if (a->series.size() >= kMaxSeries) continue;
      pos = a->series_index.emplace(name, a->series.size()).first;
      a->series.push_back(name);
    }
    const size_t i = pos->second;
    if (sample.values.size() <= i) {
      sample.values.resize(i + 1, std::numeric_limits<float>::quiet_NaN());
    }
    sample.values[i] = static_cast<float>(value);
  }
  // Replayed batches arrive after newer ones: keep the ring in time order.
  auto at = std::upper_bound(a->ring.begin(), a->ring.end(), t,
                             [](int64_t v, const LiveAgent::Sample& s) { return v < s.t_ms; });
  a->ring.insert(at, std::move(sample));
  const int64_t newest = a->ring.back().t_ms;
  while (a->ring.size() > kMaxSamples || a->ring.front().t_ms < newest - window) {
    a->ring.pop_front();
  }
}

std::string LiveView::Series(const std::string& agent, uint64_t since_seq) const {
  // Written by hand: floats in their shortest form ("21.1", not 21.100000381469727) keep a
  // 15-minute answer small.
  std::string t = "[", series = "{";
  const LiveAgent* a = Find(agent);
  if (a) {
    std::vector<std::string> columns(a->series.size(), "[");
    bool first = true;
    for (const auto& s : a->ring) {
      if (s.seq <= since_seq) continue;
      const char* sep = first ? "" : ",";
      first = false;
      t += fmt::format("{}{}", sep, s.t_ms);
      for (size_t i = 0; i < columns.size(); ++i) {
        float v = i < s.values.size() ? s.values[i] : std::numeric_limits<float>::quiet_NaN();
        columns[i] += sep;
        columns[i] += std::isfinite(v) ? fmt::format("{}", v) : "null";
      }
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      series +=
          fmt::format("{}{}:{}]", i ? "," : "", Text(nlohmann::json(a->series[i])), columns[i]);
    }
  }
  return fmt::format(R"({{"seq":{},"t":{}],"series":{}}}}})", next_seq_ - 1, t, series);
}

}  // namespace zelqora::devserver
