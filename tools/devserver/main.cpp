// zelqora-devserver: a metrics collector and control plane for development, tests and the demo.
// See README.md beside this file for the options and the admin endpoint.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "base/duration.h"
#include "tools/devserver/server.h"

namespace {

// Goes to stdout with exit status 0 for --help, and to stderr with status 2 after an unknown
// option. The defaults in brackets are plain text: the values in effect are the initial ones of
// Options, which main changes only where an option is given, so the two have to be kept in step.
const char* kUsage = R"(usage: zelqora-devserver [options]

  --grpc-listen HOST:PORT       metrics collector (gRPC) address       [127.0.0.1:4317]
  --http-listen HOST:PORT       control-plane API address              [127.0.0.1:8080]
  --admin-listen HOST:PORT      admin endpoint, loopback only          [127.0.0.1:8081]
                                (also the live page at / and Prometheus text at /metrics)
  --tls-cert FILE --tls-key FILE
                                serve the collector and the control plane over TLS
  --token TOKEN                 accept this one-time registration token (repeatable)
  --tokens-file FILE            accept every token in FILE (one per line, # comments)
  --collector-endpoint HOST:PORT
                                endpoint handed out at registration [the collector's address]
  --access-ttl SECONDS          lifetime of issued access tokens        [3600]
  --no-auth                     accept streams without a valid bearer token
  --no-ack                      never acknowledge batches, also to agents that ask (the admin
                                endpoint switches it at run time: {"ack": "on"|"off"})
  --jsonl FILE                  append every stored batch to FILE as one JSON line
  --old-after DURATION          mark batches older than this as replayed [30s]
  --quiet                       print no line per batch or event
  --help                        this text
)";

// Appends to out and never clears it, so tokens from several files and from --token add up. False
// means the file could not be opened; an empty file is a success that adds nothing.
bool ReadTokens(const std::string& path, std::vector<std::string>* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // The end is trimmed before the start, so a line of blanks is empty by the next test. Taking
    // '\r' here lets files with CRLF line ends give the same tokens as others.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    size_t start = line.find_first_not_of(" \t");
    // A '#' starts a comment only as the first non-blank character; later in a line it belongs to
    // the token.
    if (start == std::string::npos || line[start] == '#') continue;
    out->push_back(line.substr(start));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using zelqora::devserver::Options;
  Options opts;
  // The pointer is borrowed: std::cout outlives the server, and --quiet replaces it with null to
  // turn the output off.
  opts.out = &std::cout;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes one dash off, so the names compared below carry a single one: "--quiet" and "-quiet"
    // both end as "-quiet". A bare "--" becomes "-" and is reported as unknown.
    if (arg.rfind("--", 0) == 0) arg = arg.substr(1);  // -x and --x alike
    // Captures i by reference and advances it, so the loop does not read the value as an option of
    // its own. Whatever comes next is taken, even if it starts with a dash. The name passed in
    // serves the error message only.
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelqora-devserver: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "-grpc-listen") {
      opts.grpc_listen = value("--grpc-listen");
    } else if (arg == "-http-listen") {
      opts.http_listen = value("--http-listen");
    } else if (arg == "-admin-listen") {
      opts.admin_listen = value("--admin-listen");
    } else if (arg == "-tls-cert") {
      opts.tls_cert_file = value("--tls-cert");
    } else if (arg == "-tls-key") {
      opts.tls_key_file = value("--tls-key");
    } else if (arg == "-token") {
      opts.registration_tokens.push_back(value("--token"));
    } else if (arg == "-tokens-file") {
      std::string path = value("--tokens-file");
      if (!ReadTokens(path, &opts.registration_tokens)) {
        std::fprintf(stderr, "zelqora-devserver: cannot read %s\n", path.c_str());
        // Status 1 is for failures of the environment, such as this file or Start(); status 2 is
        // for a wrong command line.
        return 1;
      }
    } else if (arg == "-collector-endpoint") {
      opts.collector_endpoint = value("--collector-endpoint");
    } else if (arg == "-access-ttl") {
      opts.access_token_ttl_seconds = std::atoll(value("--access-ttl").c_str());
    } else if (arg == "-no-auth") {
      opts.require_auth = false;
    } else if (arg == "-no-ack") {
      opts.ack = false;
    } else if (arg == "-jsonl") {
      opts.jsonl_path = value("--jsonl");
    } else if (arg == "-old-after") {
      auto d = zelqora::base::ParseDuration(value("--old-after"));
      if (!d) {
        std::fprintf(stderr, "zelqora-devserver: --old-after: %s\n", d.error().Message().c_str());
        return 2;
      }
      // The cast drops any part smaller than a millisecond.
      opts.old_after = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (arg == "-quiet") {
      opts.out = nullptr;
    } else if (arg == "-help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      // Prints argv[i] as typed, since arg may have lost a dash.
      std::fprintf(stderr, "zelqora-devserver: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // The comparison is true when exactly one of the two is empty; both given or both left out pass.
  if (opts.tls_cert_file.empty() != opts.tls_key_file.empty()) {
    std::fprintf(stderr, "zelqora-devserver: --tls-cert and --tls-key go together\n");
    return 2;
  }

  // Signals are taken by sigwait below, not by whichever thread they happen to hit. A shell
  // starts background jobs with SIGINT ignored, which would discard it before sigwait sees it.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Has to come before Start(): new threads inherit the mask of the thread that creates them. A
  // server thread with these signals unblocked could take one, and the default action would end
  // the process without Stop().
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  zelqora::devserver::Server server(opts);
  if (zelqora::base::Error err = server.Start()) {
    std::fprintf(stderr, "zelqora-devserver: %s\n", err.Message().c_str());
    return 1;
  }
  int sig = 0;
  // Holds the main thread until either signal is pending, including one that arrived while Start()
  // was still running.
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
