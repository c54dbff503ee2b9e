// TLS to the collector: a certificate the agent trusts works, one it does not trust fails.
//
// The trusted roots come from GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, which gRPC reads once, in place
// of the system store, when the first TLS channel is made. This binary sets it to a test CA
// before any channel exists, so it holds only TLS tests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/eventually_test_util.h"
#include "base/log.h"
#include "tools/devserver/server.h"
#include "transport/client.h"
#include "transport/channel_security.h"

namespace zelqora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path g_dir;

bool Run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A test CA, a server certificate it signed, and a self-signed one it did not; all for
// localhost and 127.0.0.1.
bool MakeCertificates(const fs::path& d) {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  std::ofstream(d / "ext.cnf") << san << "\n";
  auto p = [&](const char* name) { return (d / name).string(); };
  return Run("openssl req -x509 " + ec + " -days 2 -subj /CN=zelqora-test-ca -keyout " +
             p("ca.key") + " -out " + p("ca.pem")) &&
         Run("openssl req " + ec + " -subj /CN=localhost -keyout " + p("srv.key") + " -out " +
             p("srv.csr")) &&
         Run("openssl x509 -req -in " + p("srv.csr") + " -CA " + p("ca.pem") + " -CAkey " +
             p("ca.key") + " -CAcreateserial -days 2 -extfile " + p("ext.cnf") + " -out " +
             p("srv.pem")) &&
         Run("openssl req -x509 " + ec + " -days 2 -subj /CN=localhost -addext " + san +
             " -keyout " + p("bad.key") + " -out " + p("bad.pem"));
}

class StreamTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = fs::temp_directory_path() / ("zelqora-tls-" + std::to_string(getpid()));
    fs::create_directories(g_dir);
    ASSERT_TRUE(MakeCertificates(g_dir)) << "openssl could not make the test certificates";
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", (g_dir / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(g_dir); }

  void StartServer(const std::string& cert, const std::string& key) {
    devserver::Options o;
    o.grpc_listen = "127.0.0.1:0";
    o.http_listen = "";
    o.admin_listen = "";
    o.require_auth = false;
    o.tls_cert_file = (g_dir / cert).string();
    o.tls_key_file = (g_dir / key).string();
    srv_ = std::make_unique<devserver::Server>(o);
    ASSERT_FALSE(srv_->Start());
  }

  std::shared_ptr<transport::GRPCClient> Connect(bool insecure_dev) {
    config::Config cfg;
    cfg.collector_endpoint =
        "localhost:" + srv_->GRPCAddress().substr(srv_->GRPCAddress().rfind(':') + 1);
    cfg.insecure_dev = insecure_dev;
    transport::ClientOptions opts;
    opts.backoff_base = 50ms;
    opts.backoff_max = 100ms;
    opts.connect_timeout = 2s;
    auto c = transport::NewGRPCClient(cfg, {}, nullptr, nullptr, "", opts);
    EXPECT_TRUE(c.ok());
    return c.ok() ? c.value() : nullptr;
  }

  void TearDown() override {
    client_.reset();
    if (srv_) srv_->Stop();
  }

  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<transport::GRPCClient> client_;
};

using base::Eventually;

TEST_F(StreamTLS, TrustedCertificateWorks) {
  StartServer("srv.pem", "srv.key");
  client_ = Connect(/*insecure_dev=*/false);
  ASSERT_TRUE(Eventually([&] { return client_->connected(); }));
  agent::Metric m;
  m.name = "cpu_usage_pct";
  m.value = 3;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
  EXPECT_FALSE(client_->Send(ctx, {m}, 60s));
  cancel();
  ASSERT_TRUE(srv_->WaitForBatches(1, 5s));
  EXPECT_EQ(srv_->Batches()[0].batch.system().cpu_usage_pct(), 3);
}

TEST_F(StreamTLS, UntrustedCertificateFails) {
  base::log::Capture cap;
  StartServer("bad.pem", "bad.key");
  client_ = Connect(/*insecure_dev=*/false);
  ASSERT_TRUE(Eventually([&] { return cap.Count("grpc: open stream attempt") >= 2; }));
  EXPECT_FALSE(cap.Contains("grpc: stream established"));
  EXPECT_FALSE(client_->connected());
  EXPECT_TRUE(srv_->Streams().empty());
}

TEST_F(StreamTLS, InsecureDevOnLoopbackIsPlaintext) {
  // A loopback endpoint with insecure_dev speaks plaintext, which a TLS collector refuses.
  base::log::Capture cap;
  StartServer("srv.pem", "srv.key");
  client_ = Connect(/*insecure_dev=*/true);
  ASSERT_TRUE(Eventually([&] { return cap.Count("grpc: open stream attempt") >= 2; }));
  EXPECT_FALSE(cap.Contains("grpc: stream established"));
}

}  // namespace
}  // namespace zelqora
