#include "cmd/zelqora-agent/run.h"

#include <memory>

#include "agent/agent.h"
#include "base/log.h"
#include "collector/cpu/cpu.h"
#include "collector/memory/memory.h"
#include "collector/system/system.h"
#include "config/config.h"

namespace zelqora::cmd {

base::Error noopTransport::Send(const base::Context&, const agent::Metrics& metrics) {
  ZLOG("noop transport: would send {} metrics", metrics.size());
  return {};
}

namespace {

std::shared_ptr<agent::Registry> buildRegistry(const config::Config& cfg) {
  auto registry = agent::NewRegistry();
  const auto& on = cfg.Collectors;
  if (on.CPU) registry->Register(std::make_shared<collector::cpu::Collector>());
  if (on.Memory) registry->Register(std::make_shared<collector::memory::Collector>());
  // disk, network
  if (on.System) registry->Register(std::make_shared<collector::system::Collector>());
  // gpu, process
  return registry;
}

}  // namespace

base::Error runAgent(const base::Context& stop, const std::string& config_path) {
  auto loaded = config::Load(config_path);
  config::Config cfg;
  if (loaded.ok()) {
    cfg = std::move(*loaded);
  } else if (loaded.error().Is(base::ErrNotExist())) {
    ZLOG("config file not found at {}, using defaults", config_path);
    cfg = *config::Load("");
  } else {
    return loaded.error();
  }

  auto registry = buildRegistry(cfg);

  std::shared_ptr<agent::Transport> transport;
  if (cfg.CollectorEndpoint.empty()) {
    ZLOG("no collector_endpoint configured, using noop transport");
    transport = std::make_shared<noopTransport>();
  } else {
    transport = std::make_shared<noopTransport>();
  }

  auto a = agent::New(cfg, registry, transport, nullptr);
  base::Error err = a->Run(stop);
  if (err && !(err == stop.Err())) ZLOG("agent exited: {}", err);
  ZLOG("zelqora-agent stopped");
  return err;
}

}  // namespace zelqora::cmd
