/*
 * Turns the configuration's collector switches into a registry of live collectors. One constant
 * table ties each switch to a factory, and the switches handed to the configuration are copied
 * from that table at compile time, so the two cannot drift apart. Building a registry walks the
 * same table, which makes table order the registration order.
 */
#include "collector/list.h"

#include <array>

#include "base/log.h"
#include "collector/cpu/cpu.h"
#include "collector/disk/disk.h"
#include "collector/gpu/gpu.h"
#include "collector/memory/memory.h"
#include "collector/network/network.h"
#include "collector/process/process.h"
#include "collector/system/system.h"

namespace zelqora::collector {

namespace {

template <class C>
std::shared_ptr<agent::Collector> OnStats(const Sources& s) {
  return std::make_shared<C>(s.stats, s.clock);
}

std::shared_ptr<agent::Collector> GPU(const Sources& s) {
  return std::make_shared<gpu::Collector>(s.locator, s.runner, s.clock);
}

std::shared_ptr<agent::Collector> Process(const Sources& s) {
  return std::make_shared<process::Collector>(s.cfg.process.top_n, s.cfg.process.sort_by, s.stats,
                                              s.clock);
}

constexpr Entry kCollectors[] = {
    {{"cpu", "true"}, OnStats<cpu::Collector>, {}},
    {{"memory", "true"}, OnStats<memory::Collector>, {}},
    {{"disk", "true"}, OnStats<disk::Collector>, {}},
    {{"network", "true"}, OnStats<network::Collector>, {}},
    {{"system", "true"}, OnStats<system::Collector>, {}},
    {{"gpu", "auto", true}, GPU, "gpu: no NVIDIA driver detected; will re-probe"},
    {{"process", "false"}, Process, {}},
};

// A span needs the switches side by side in memory, which the rows of kCollectors don't give.
// Static storage keeps the returned span valid for the whole run.
constexpr auto kSwitches = [] {
  std::array<config::CollectorSwitch, std::size(kCollectors)> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = kCollectors[i].config_switch;
  return out;
}();

}  // namespace

std::span<const Entry> Entries() { return kCollectors; }

std::span<const config::CollectorSwitch> Switches() { return kSwitches; }

std::shared_ptr<agent::Registry> NewRegistry(const Sources& sources) {
  auto registry = agent::NewRegistry();
  for (const Entry& e : kCollectors) {
    const std::string_view value = config::SwitchValue(sources.cfg.collectors, e.config_switch);
    // Only the exact text "false" skips a row, so "auto" or an unknown word on a probing switch
    // still builds the collector.
    if (value == "false") continue;
    std::shared_ptr<agent::Collector> c = e.make(sources);
    // The note does not prevent registration: an unavailable collector is registered all the same.
    if (e.config_switch.probing && value != "true" && !c->Available()) ZLOG("{}", e.absent_note);
    registry->Register(std::move(c));
  }
  return registry;
}

}  // namespace zelqora::collector
