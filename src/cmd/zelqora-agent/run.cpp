#include "cmd/zelqora-agent/run.h"

#include <memory>

#include "agent/agent.h"
#include "base/log.h"
#include "bootstrap/bootstrap.h"
#include "cmd/zelqora-agent/agent_commands.h"
#include "cmd/zelqora-agent/exit.h"
#include "collector/list.h"
#include "config/config.h"
#include "platform/program_pages.h"
#include "transport/batch.h"
#include "transport/client.h"
#include "wal/wal.h"

namespace zelqora::cmd {

base::Error NoopTransport::Send(const base::Context&, const agent::Metrics& metrics,
                                base::Duration) {
  ZLOG("noop transport: would send {} metrics", metrics.size());
  return {};
}

base::Error RunAgent(const base::Context& stop, const std::string& config_path) {
  auto loaded = config::Load(config_path, collector::Switches());
  config::Config cfg;
  if (loaded.ok()) {
    cfg = std::move(*loaded);
  } else if (loaded.error().Is(base::ErrNotExist())) {
    ZLOG("config file not found at {}, using defaults", config_path);
    cfg = config::Defaults();
  } else {
    return loaded.error();
  }

  transport::SetVersion(kVersion);

  // Identity and a first access token from the control plane.
  bootstrap::Options opts;
  opts.token_path = cfg.refresh_token_file;
  opts.api_url = cfg.cmp_api_url;
  opts.agent_version = kVersion;
  auto boot = bootstrap::Run(stop, opts, bootstrap::DefaultDependencies());
  if (!boot.ok()) return boot.error();
  const registration::State& state = *boot->state;
  const std::string endpoint = config::ResolveCollectorEndpoint(cfg, state.collector_endpoint);
  const std::string access_token = boot->access_token;
  ZLOG("access token obtained");

  auto registry = collector::NewRegistry(collector::Sources{cfg});

  // The stream client owns the log; the logging-only transport keeps nothing.
  std::shared_ptr<wal::WAL> wal;
  if (!cfg.wal.dir.empty()) {
    auto opened = wal::New(cfg.wal.dir, cfg.wal.max_size_mb);
    if (opened.ok()) {
      wal = *opened;
      ZLOG("WAL initialized: dir={} max_size_mb={}", cfg.wal.dir, cfg.wal.max_size_mb);
    } else {
      ZLOG("failed to initialize WAL: {} (metrics will not be buffered)", opened.error());
    }
  }

  std::shared_ptr<agent::Transport> transport;
  std::shared_ptr<transport::GRPCClient> client;
  // The collector's commands reach the agent through here; the client starts connecting once
  // the agent exists.
  auto commands = std::make_shared<AgentCommands>(config_path);
  if (endpoint.empty()) {
    ZLOG("no collector_endpoint configured, using noop transport");
    transport = std::make_shared<NoopTransport>();
  } else {
    // Revocation and RESTART end the process here, not in the transport.
    transport::ClientOptions client_opts;
    client_opts.events = &ProcessEndingEvents();
    client_opts.commands = commands;
    client_opts.settle_window = cfg.wal.settle_window;
    client_opts.start_now = false;
    auto created =
        transport::NewGRPCClient(cfg, state, boot->credentials, wal, access_token, client_opts);
    if (created.ok()) {
      client = *created;
      transport = client;
      ZLOG("using gRPC transport: {}", endpoint);
    } else {
      ZLOG("failed to create gRPC transport ({}), falling back to noop", created.error());
      transport = std::make_shared<NoopTransport>();
    }
  }

  auto a = agent::New(cfg, registry, transport);
  commands->Attach(*a);
  // The agent's loop closes the client when it ends, before the agent goes.
  if (client) client->Start();

  // By then registration, the first connection and the first cycles are over: the program's
  // pages that only they used go back to the system, once, where it takes such advice.
  auto [settled, cancel_settled] = base::WithTimeout(stop, std::chrono::seconds(90));
  settled.OnDone([stop] {
    if (stop.Done()) return;
    if (auto released = platform::ReleaseProgramPages(); !released.ok()) {
      ZLOG("memory: releasing start-up pages: {}", released.error());
    }
  });

  base::Error err = a->Run(stop);
  cancel_settled();
  if (err && !(err == stop.Err())) ZLOG("agent exited: {}", err);
  ZLOG("zelqora-agent stopped");
  if (base::Error close_err = wal ? wal->Close() : base::Error()) ZLOG("wal: close: {}", close_err);
  return err;
}

}  // namespace zelqora::cmd
