// The MSI's custom actions (packaging/windows/zelqora-agent.wxs), in a DLL the package carries.
//
// PrepareSetup (immediate) reads CMP_API_URL, COLLECTOR_ENDPOINT_OVERRIDE and
// REGISTRATION_TOKEN, checks them, and hands them to WriteSetup in its CustomActionData (both
// that property and the token's are hidden from the installer's log). WriteSetup (deferred, as
// SYSTEM) takes the data root (setting aside one that is not the agent's), then writes the
// configuration file when missing and the token. A token written here keeps its bytes: no
// command line or shell sees it. PrepareServiceEnvironment and WriteServiceEnvironment do the
// same for the service's Environment value. Both immediate actions run before an upgrade
// removes the old version, so that a value refused leaves the installed agent as it was; they
// read only properties and the registry, nothing in the data root.
#include <windows.h>
// after windows.h
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

#include "installer/proxy.h"
#include "installer/setup.h"
#include "platform/data_root.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"
#include "platform/windows/winerror.h"
#include "winsvc/eventlog.h"

namespace {

using zelqora::installer::SetupValues;
namespace platform = zelqora::platform;

// A property's value; properties longer than the bound are cut to it plus one, so that the
// check that follows refuses them.
std::string Property(MSIHANDLE h, const wchar_t* name, size_t bound) {
  std::wstring buf(bound + 2, L'\0');
  DWORD n = static_cast<DWORD>(buf.size());
  UINT rc = MsiGetPropertyW(h, name, buf.data(), &n);
  if (rc == ERROR_MORE_DATA) return std::string(bound + 1, '?');
  if (rc != ERROR_SUCCESS) return "";
  buf.resize(n);
  return platform::Narrow(buf);
}

// One line in the installer's log. The installer formats the line, so its brackets
// ("host[:port]", "[::1]") are escaped ("[\[]", "[\]]") rather than taken for properties.
void Log(MSIHANDLE h, const std::string& line) {
  PMSIHANDLE rec = MsiCreateRecord(1);
  std::wstring text;
  for (wchar_t c : platform::Widen("zelqora: " + line)) {
    if (c == L'[' || c == L']') {
      text += L"[\\";
      text += c;
      text += L']';
    } else {
      text += c;
    }
  }
  MsiRecordSetStringW(rec, 0, text.c_str());
  MsiProcessMessage(h, INSTALLMESSAGE_INFO, rec);
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall PrepareSetup(MSIHANDLE h) {
  using namespace zelqora::installer;
  SetupValues v{Property(h, L"CMP_API_URL", kMaxURLBytes),
                Property(h, L"COLLECTOR_ENDPOINT_OVERRIDE", kMaxEndpointBytes),
                Property(h, L"REGISTRATION_TOKEN", kMaxTokenBytes)};
  if (zelqora::base::Error err = CheckSetup(v)) {
    Log(h, err.Message());
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring data = platform::Widen(EncodeSetup(v));
  if (MsiSetPropertyW(h, L"WriteSetup", data.c_str()) != ERROR_SUCCESS) {
    Log(h, "cannot pass the settings to WriteSetup");
    return ERROR_INSTALL_FAILURE;
  }
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall WriteSetup(MSIHANDLE h) {
  using namespace zelqora::installer;
  // Three lengths and separators besides the values.
  const size_t bound = kMaxURLBytes + kMaxEndpointBytes + kMaxTokenBytes + 64;
  auto v = DecodeSetup(Property(h, L"CustomActionData", bound));
  if (!v.ok()) {
    Log(h, v.error().Message());
    return ERROR_INSTALL_FAILURE;
  }
  const std::string root = platform::DataRoot();
  // The service runs as LocalSystem: SYSTEM and Administrators only. A root someone else made
  // or can change (with a configuration of their own in it) is set aside, and the settings given
  // here go into a new one.
  auto prepared = platform::PrepareDataRoot(root);
  if (!prepared.ok()) {
    const std::string line = platform::DataRootFailedLine(prepared.error());
    Log(h, line);
    zelqora::winsvc::SystemEventLog().Report(zelqora::winsvc::Event::kFailed, line);
    return ERROR_INSTALL_FAILURE;
  }
  if (!prepared->set_aside_as.empty()) {
    const std::string line = platform::DataRootSetAsideLine(root, *prepared);
    Log(h, line);
    zelqora::winsvc::SystemEventLog().Report(zelqora::winsvc::Event::kDataRootSetAside, line);
  }
  if (zelqora::base::Error err = ApplySetup(*v, root, platform::RealFileSystem())) {
    Log(h, err.Message());
    return ERROR_INSTALL_FAILURE;
  }
  Log(h, "data root " + root + " ready" + (v->token.empty() ? "" : ", registration token written"));
  return ERROR_SUCCESS;
}

namespace {

// The service's Environment value: the key the service manager made for it, read and written
// in the 64-bit view.
const wchar_t* const kServiceKey = L"SYSTEM\\CurrentControlSet\\Services\\zelqora-vm-agent";

// The entries of a REG_MULTI_SZ value; an absent value has none. Fails on a value of another
// type, a larger one or one that is not UTF-16 text, which is left alone rather than rewritten
// in part.
zelqora::base::Result<std::vector<std::string>> ReadEnvironment(HKEY key) {
  using zelqora::installer::kMaxEnvironmentBytes;
  std::vector<std::string> entries;
  DWORD type = 0, size = 0;
  LSTATUS rc = RegQueryValueExW(key, L"Environment", nullptr, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return entries;
  if (rc != ERROR_SUCCESS) return platform::WinError(rc);
  if (type != REG_MULTI_SZ || size > kMaxEnvironmentBytes) {
    return zelqora::base::Error::New(
        "its Environment value is not a list (REG_MULTI_SZ) of at "
        "most 64 KiB");
  }
  std::wstring buf(size / sizeof(wchar_t) + 2, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  rc = RegQueryValueExW(key, L"Environment", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                        &got);
  if (rc != ERROR_SUCCESS) return platform::WinError(rc);
  if (type != REG_MULTI_SZ || got > kMaxEnvironmentBytes) {
    return zelqora::base::Error::New("its Environment value changed while it was read");
  }
  buf.resize(got / sizeof(wchar_t));
  for (size_t start = 0; start < buf.size();) {
    size_t end = buf.find(L'\0', start);
    if (end == std::wstring::npos) end = buf.size();
    if (end == start) break;  // the list's closing empty string
    auto entry = platform::NarrowExact(std::wstring_view(buf).substr(start, end - start));
    if (!entry) return zelqora::base::Wrap("its Environment value", entry.error());
    entries.push_back(std::move(*entry));
    start = end + 1;
  }
  return entries;
}

// The entries of the service's value as the installation begins: none when the service (or
// its key) does not exist yet.
zelqora::base::Result<std::vector<std::string>> ReadServiceEnvironment() {
  HKEY key = nullptr;
  LSTATUS rc =
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
  if (rc != ERROR_SUCCESS) return platform::WinError(rc);
  auto entries = ReadEnvironment(key);
  RegCloseKey(key);
  return entries;
}

zelqora::base::Error WriteEnvironment(HKEY key, const std::vector<std::string>& entries) {
  std::wstring value;
  for (const std::string& e : entries) value += platform::Widen(e) + L'\0';
  value += L'\0';
  LSTATUS rc = RegSetValueExW(key, L"Environment", 0, REG_MULTI_SZ,
                              reinterpret_cast<const BYTE*>(value.data()),
                              static_cast<DWORD>(value.size() * sizeof(wchar_t)));
  return rc == ERROR_SUCCESS ? zelqora::base::Error{} : platform::WinError(rc);
}

}  // namespace

// Immediate, before the installation changes anything (an upgrade's removal of the old
// version included): checks the proxy properties, reads the entries the service's Environment
// value holds now (an upgrade deletes the service with its value), and hands both to
// WriteServiceEnvironment. Its data is hidden from the installer's log: a proxy set by hand may
// carry a password.
extern "C" __declspec(dllexport) UINT __stdcall PrepareServiceEnvironment(MSIHANDLE h) {
  using namespace zelqora::installer;
  EnvironmentData d{
      {Property(h, L"HTTPS_PROXY", kMaxProxyURLBytes),
       Property(h, L"HTTP_PROXY", kMaxProxyURLBytes), Property(h, L"NO_PROXY", kMaxNoProxyBytes)},
      {}};
  if (zelqora::base::Error err = CheckProxy(d.proxy)) {
    Log(h, err.Message());
    return ERROR_INSTALL_FAILURE;
  }
  auto before = ReadServiceEnvironment();
  zelqora::base::Error err = before.ok() ? CheckEnvironmentEntries(*before) : before.error();
  if (err) {
    Log(h, "service zelqora-vm-agent: " + err.Message() +
               "; it cannot be kept across the installation: correct or delete it (reg delete "
               "HKLM\\SYSTEM\\CurrentControlSet\\Services\\zelqora-vm-agent /v Environment) and "
               "install again");
    return ERROR_INSTALL_FAILURE;
  }
  d.before = std::move(*before);
  const std::wstring data = platform::Widen(EncodeEnvironment(d));
  if (MsiSetPropertyW(h, L"WriteServiceEnvironment", data.c_str()) != ERROR_SUCCESS) {
    Log(h, "cannot pass the proxy settings to WriteServiceEnvironment");
    return ERROR_INSTALL_FAILURE;
  }
  if (!d.before.empty()) {
    Log(h, "service environment: " + std::to_string(d.before.size()) +
               " entries of the existing value to keep");
  }
  return ERROR_SUCCESS;
}

// Deferred, as SYSTEM, once the service exists and before it starts: the service's Environment
// value gets back the entries it held before the installation, and the proxy variables given
// are set in it; every other entry stays.
extern "C" __declspec(dllexport) UINT __stdcall WriteServiceEnvironment(MSIHANDLE h) {
  using namespace zelqora::installer;
  auto d = DecodeEnvironment(Property(h, L"CustomActionData", kMaxEnvironmentDataBytes));
  if (!d.ok()) {
    Log(h, d.error().Message());
    return ERROR_INSTALL_FAILURE;
  }
  const ProxyValues& v = d->proxy;
  if (v.https_proxy.empty() && v.http_proxy.empty() && v.no_proxy.empty() && d->before.empty()) {
    return ERROR_SUCCESS;
  }
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServiceKey, 0,
                             KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) {
    Log(h, "service environment not set: " + platform::WinError(rc).Message());
    return ERROR_INSTALL_FAILURE;
  }
  auto now = ReadEnvironment(key);
  zelqora::base::Error err =
      now.ok() ? WriteEnvironment(key, WithProxy(MergeEnvironment(*now, d->before), v))
               : now.error();
  RegCloseKey(key);
  if (err) {
    Log(h, "service environment not set: " + err.Message());
    return ERROR_INSTALL_FAILURE;
  }
  Log(h, "service environment written: " + std::to_string(d->before.size()) +
             " entries kept, proxy settings set");
  return ERROR_SUCCESS;
}
