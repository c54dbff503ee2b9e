#pragma once
// The list of collectors: each one's name, its switch in the configuration's "collectors"
// section and the factory that builds it. Start-up and -check build their registry from it,
// and the configuration reads its switches from it.
//
//   auto cfg = config::Load(path, collector::Switches());
//   auto registry = collector::NewRegistry(collector::Sources{*cfg});
//
// A new collector: its folder under src/collector/ (with its CMakeLists.txt), one row in
// kCollectors (list.cpp), its metrics' rows in agent/metric_table.h, its platform readers.

#include <memory>
#include <span>
#include <string_view>

#include "agent/collector.h"
#include "agent/registry.h"
#include "base/clock.h"
#include "config/config.h"
#include "platform/exec.h"
#include "platform/nvidia_smi.h"
#include "platform/stats.h"

namespace zelqora::collector {

// What a factory may build a collector from: the configuration and the machine's seams, the
// real ones by default. They must outlive the collectors built from them.
struct Sources {
  const config::Config& cfg;
  const platform::Stats& stats = platform::SystemStats();
  const base::Clock& clock = base::SystemClock();
  const platform::NvidiaSMILocator& locator = platform::HostNvidiaSMILocator();
  const platform::CommandRunner& runner = platform::SystemRunner();
};

struct Entry {
  // The switch's name is the collector's name.
  config::CollectorSwitch config_switch;
  std::shared_ptr<agent::Collector> (*make)(const Sources& sources);
  // Logged at start-up when a probing switch is neither "true" nor "false" and the collector
  // finds nothing to collect.
  std::string_view absent_note;
};

// Every collector, in the order a batch lists them.
std::span<const Entry> Entries();

// The switches of Entries(), for config::Load and config::Parse.
std::span<const config::CollectorSwitch> Switches();

// A registry with every collector the configuration switches on, in list order. A probing
// switch that is not "true" logs the entry's note when its collector is not available now.
std::shared_ptr<agent::Registry> NewRegistry(const Sources& sources);

}  // namespace zelqora::collector
