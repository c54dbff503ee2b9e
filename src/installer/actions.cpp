// The MSI's custom actions (packaging/windows/zelqora-agent.wxs), in a DLL the package carries.
//
// PrepareSetup (immediate) reads CMP_API_URL, COLLECTOR_ENDPOINT_OVERRIDE and
// REGISTRATION_TOKEN, checks them, and hands them to WriteSetup in its CustomActionData (both
// that property and the token's are hidden from the installer's log). WriteSetup (deferred, as
// SYSTEM) takes the data root (setting aside one that is not the agent's), then writes the
// configuration file when missing and the token. A token written here keeps its bytes: no
// command line or shell sees it.
#include <windows.h>
// after windows.h
#include <msi.h>
#include <msiquery.h>

#include <string>

#include "installer/setup.h"
#include "platform/data_root.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/windows/wide.h"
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

// One line in the installer's log.
void Log(MSIHANDLE h, const std::string& line) {
  PMSIHANDLE rec = MsiCreateRecord(1);
  const std::wstring text = platform::Widen("zelqora: " + line);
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
