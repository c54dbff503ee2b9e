#include "platform/tls_roots.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zelqora::platform {
namespace {

namespace stdfs = std::filesystem;

class CABundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "roots-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

// The first bundle that exists wins, missing ones and empty entries are passed over, and one
// that exists but cannot be read is reported rather than skipped to a weaker one.
TEST_F(CABundleTest, FirstExistingBundle) {
  std::string rhel = Write("ca-bundle.crt", "RHEL ROOTS");
  std::string suse = Write("ca-bundle.pem", "SUSE ROOTS");
  std::string missing = dir_ + "/ca-certificates.crt";

  auto got = FirstCABundle({"", missing, dir_ + "/no/such/dir.pem", rhel, suse});
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok()) << got->error().Message();
  EXPECT_EQ(**got, "RHEL ROOTS");

  EXPECT_FALSE(FirstCABundle({missing, ""}).has_value());
  EXPECT_FALSE(FirstCABundle({}).has_value());

  // A folder where the bundle should be: it exists, so it is an error, not a fall-through.
  stdfs::create_directory(dir_ + "/certs.pem");
  auto dir = FirstCABundle({missing, dir_ + "/certs.pem", suse});
  ASSERT_TRUE(dir.has_value());
  EXPECT_FALSE(dir->ok());
}

TEST_F(CABundleTest, CertFileVariableComesFirst) {
  std::string own = Write("own.pem", "OWN ROOTS");
  ::setenv("SSL_CERT_FILE", own.c_str(), 1);
  auto got = RootsForTLS();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(**got, "OWN ROOTS");
}

}  // namespace
}  // namespace zelqora::platform
