/*
 * Runs Windows programs through Wine, with the paths and settings taken from one WineSetup that is
 * built from the environment on first use. StartWine is the base: RunWine adds the wait and the
 * captured output, and the registry helpers are reg commands sent through RunWine. At most one
 * Wine server is held in ServerProcess, where StartWineServer and StopWineServer replace or end
 * it.
 */
#include "tests/wine/wine.h"

#include <unistd.h>

#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

namespace zelqora::wine {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

constexpr const char* kProfileList =
    R"(HKLM\Software\Microsoft\Windows NT\CurrentVersion\ProfileList)";

void SetProfileValue(const char* name, const std::string& value, const fs::path& log) {
  // /f overwrites an existing value without a prompt that would wait for input. A run that times
  // out has no status and so fails the assertion below too.
  Ran r = RunWine({"reg", "add", kProfileList, "/v", name, "/t", "REG_SZ", "/d", value, "/f"}, log);
  ASSERT_EQ(r.status, 0) << "reg add " << name << ": " << r.output;
}

}  // namespace

const WineSetup& WineSetup::Get() {
  // Built once, so later changes to these variables go unseen. A gap is added to missing instead
  // of stopping here, which lets one message name them all; the MSI paths are not among those
  // checked.
  static const WineSetup setup = [] {
    WineSetup s;
    s.wine = Getenv("WINE");
    if (s.wine.empty()) s.wine = "/usr/lib/wine/wine64";
    fs::path dir = fs::path(s.wine).parent_path();
    for (const char* name : {"wineserver64", "wineserver"}) {
      if (::access((dir / name).c_str(), X_OK) == 0) {
        s.wineserver = (dir / name).string();
        break;
      }
    }
    s.prefix = Getenv("WINEPREFIX");
    s.agent_exe = Getenv("ZELQORA_WINDOWS_AGENT_EXE");
    s.msi = Getenv("ZELQORA_WINDOWS_MSI");
    s.upgrade_msi = Getenv("ZELQORA_WINDOWS_UPGRADE_MSI");
    if (::access(s.wine.c_str(), X_OK) != 0) s.missing += " " + s.wine + " (WINE)";
    if (s.wineserver.empty()) s.missing += " wineserver next to " + s.wine;
    if (s.prefix.empty() || !fs::exists(s.prefix / "system.reg")) {
      s.missing += " an initialised WINEPREFIX";
    }
    if (s.agent_exe.empty() || !fs::exists(s.agent_exe)) {
      s.missing += " ZELQORA_WINDOWS_AGENT_EXE (scripts/build-windows)";
    }
    return s;
  }();
  return setup;
}

std::map<std::string, std::string> WineSetup::Env() const {
  return {{"WINEPREFIX", prefix.string()},
          {"WINEDEBUG", "-all"},
          {"WINEDLLOVERRIDES", "mscoree,mshtml="},
          {"WINEARCH", "win64"},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""},
          {"LANG", "C.UTF-8"},
          {"LC_ALL", "C.UTF-8"}};
}

// Relative paths start from the current directory, and ".." is resolved in the text alone:
// "/tmp/x/../a" becomes "Z:\tmp\a".
std::string WindowsPath(const fs::path& linux_path) {
  std::string out = "Z:";
  for (char c : fs::absolute(linux_path).lexically_normal().string()) out += c == '/' ? '\\' : c;
  return out;
}

std::unique_ptr<e2e::Process> StartWine(std::vector<std::string> args, const fs::path& output,
                                        std::map<std::string, std::string> env) {
  const WineSetup& w = WineSetup::Get();
  args.insert(args.begin(), w.wine);
  // merge keeps the keys that env already has, so the caller's values win over those of Env().
  env.merge(w.Env());
  return std::make_unique<e2e::Process>(args, std::move(env), output);
}

Ran RunWine(std::vector<std::string> args, const fs::path& log, std::chrono::milliseconds timeout) {
  fs::path out = log;
  // Removes the log of an earlier command, so that Output() can hold only this run's text.
  fs::remove(out);
  auto p = StartWine(std::move(args), out);
  Ran r;
  r.status = p->Wait(timeout);
  r.output = p->Output();
  return r;
}

std::unique_ptr<e2e::Process>& ServerProcess() {
  static std::unique_ptr<e2e::Process> server;
  return server;
}

void StopWineServer() {
  const WineSetup& w = WineSetup::Get();
  if (w.wineserver.empty()) return;
  // -k picks the server by WINEPREFIX, so it also ends one that a Wine program started by itself.
  // The exit status is ignored because there may be no server to end.
  e2e::Process kill({w.wineserver, "-k"}, w.Env(), "/dev/null");
  kill.Wait(30s);
  if (auto& server = ServerProcess()) {
    server->Wait(30s);
    server.reset();
  }
}

void StartWineServer() {
  const WineSetup& w = WineSetup::Get();
  StopWineServer();
  // -f: in the foreground, so this process owns it; -p: it stays when no program runs.
  ServerProcess() = std::make_unique<e2e::Process>(
      std::vector<std::string>{w.wineserver, "-f", "-p"}, w.Env(), "/dev/null");
}

void SetProgramData(const fs::path& dir, const fs::path& log, bool for_services) {
  // An ASSERT inside a helper leaves only that helper; the macro makes its failure end this
  // function as well.
  ASSERT_NO_FATAL_FAILURE(SetProfileValue("ProgramData", WindowsPath(dir), log));
  // Wine 8 builds a service's environment with ProgramData (and ALLUSERSPROFILE) taken from
  // the "Public" profile folder rather than from ProgramData, once, when services.exe starts.
  const std::string pub = for_services ? WindowsPath(dir) : std::string(R"(C:\users\Public)");
  ASSERT_NO_FATAL_FAILURE(SetProfileValue("Public", pub, log));
  if (for_services) StartWineServer();
}

namespace {

constexpr const char* kRootStore =
    R"(HKLM\Software\Microsoft\SystemCertificates\Root\Certificates\)";

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive; a negative value would index before kDigits.
  // 0xAF gives "AF".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A serialised store element: (property id, 1, size) as little-endian 32-bit words, then the
// property's bytes; CERT_CERT_PROP_ID (32) holds the certificate itself.
std::string SerializedCertificate(const std::string& der) {
  std::string out;
  for (uint32_t word : {uint32_t{32}, uint32_t{1}, static_cast<uint32_t>(der.size())}) {
    // Low byte first: a size of 300 (0x12C) is written as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((word >> (8 * i)) & 0xFF);
  }
  return out + der;
}

}  // namespace

std::string TrustRootCertificate(const std::string& der, const fs::path& log) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  const std::string thumbprint = Hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  Ran r = RunWine({"reg", "add", kRootStore + thumbprint, "/v", "Blob", "/t", "REG_BINARY", "/d",
                   Hex(SerializedCertificate(der)), "/f"},
                  log);
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(r.status, 0) << r.output;
  return thumbprint;
}

void DistrustRootCertificate(const std::string& thumbprint, const fs::path& log) {
  Ran r = RunWine({"reg", "delete", kRootStore + thumbprint, "/f"}, log);
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace zelqora::wine
