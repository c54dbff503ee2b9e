#include "registration/client.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <ctime>
#include <memory>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/loopback.h"
#include "platform/tls_roots.h"
#include "registration/json_read.h"

namespace zelqora::registration {
namespace {

std::atomic<long> request_timeout_ms{10000};

// The one client setup of the module: libcurl initialised once, and a share object so that
// every call reuses DNS answers and TLS sessions. Each call still gets its own easy handle,
// which keeps concurrent calls (bootstrap and stream client) apart. Connections are not
// shared: libcurl does not support one connection cache used from several threads at once,
// and calls come from more than one thread.
class SharedClient {
 public:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* Share() const { return share_; }

 private:
  // libcurl takes and releases a lock in two separate calls around its own use of the shared
  // data, which the analysis cannot pair up.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* self) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<SharedClient*>(self)->mu_[data].Lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) ABSL_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<SharedClient*>(self)->mu_[data].Unlock();
  }

  CURLSH* share_;
  // One lock per kind of shared data (DNS cache, TLS sessions); the data they
  // guard lives inside libcurl's share object.
  std::array<base::Mutex, CURL_LOCK_DATA_LAST> mu_;
};

SharedClient& ProcessSharedClient() {
  static SharedClient* c = new SharedClient();  // lives for the process: calls may run at exit
  return *c;
}

// The largest answer body read; any answer of this API is a few hundred bytes.
constexpr size_t kMaxBodyBytes = 1 << 20;

struct Answer {
  long status = 0;
  std::string body;
  bool too_big = false;  // the body went past kMaxBodyBytes and the transfer was stopped
};

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  auto* ans = static_cast<Answer*>(out);
  if (n != 0 && size > (kMaxBodyBytes - ans->body.size()) / n) {
    ans->too_big = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  ans->body.append(data, size * n);
  return size * n;
}

// Verify against the system's certificate store (Windows), not a CA bundle file: the same roots
// of the machine's "ROOT" store that gRPC gets, given as a blob, so that libcurl checks the chain
// against them itself rather than leaving it to Schannel alone. Read on every call (calls are
// rare), so a root added to the store counts from the next call on. If the store cannot be read,
// Schannel's own check against it remains. Revocation is checked where the certificates say
// where to look; a private CA's chain that names no list, or a list that cannot be reached, does
// not fail the call (gRPC's OpenSSL checks no revocation at all). On Linux the distribution's
// CA bundle is given the same way (platform/tls_roots.h); the flags mean nothing to OpenSSL.
void TrustMachineRoots(CURL* c) {
  auto roots = platform::RootsForTLS();
  if (!roots) return;
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS,
                   static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (roots->ok()) {
    curl_blob blob{(*roots)->data(), (*roots)->size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }
}

using Request = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A request to `url` as every call of this module makes it: the shared client, an overall time
// limit, no signals, no redirects (a redirect would carry a token in the body to wherever the
// answer points), http and https only, TLS against the machine's roots, and libcurl's message in
// `errbuf` (CURL_ERROR_SIZE bytes, alive until the request is done). Empty if libcurl could not
// make one.
Request NewRequest(const std::string& url, long timeout_ms, char* errbuf) {
  Request h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_SHARE, ProcessSharedClient().Share());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  TrustMachineRoots(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  return h;
}

// A transfer that got no answer: libcurl's own message when it left one, else the code's.
base::Error TransferError(CURLcode rc, const char* errbuf) {
  return base::Error::New(base::LowerFirst(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
}

// One JSON POST. An error means there was no answer, or one whose body exceeds kMaxBodyBytes; a
// body cut short (connection lost, time limit reached while reading) still counts as an answer
// with the bytes that arrived.
base::Result<Answer> PostJSON(const std::string& url, const std::string& body) {
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
  // libcurl would otherwise ask for "100-continue" on larger bodies and wait for it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Answer ans;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Request h = NewRequest(url, request_timeout_ms.load(), errbuf);
  if (!h) return base::Error::New("cannot create HTTP request");
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ans);

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ans.status);
  if (ans.too_big) {
    return base::Error::New(fmt::format("response body exceeds {} bytes", kMaxBodyBytes));
  }
  if (rc != CURLE_OK && ans.status == 0) return TransferError(rc, errbuf);
  return ans;
}

std::string UtcNowRFC3339() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
}

}  // namespace

base::Error NewAPIError(int64_t status, std::string body) {
  return base::Error::WithPayload("CMP API error " + std::to_string(status),
                                  APIError{status, std::move(body)});
}

void SetRequestTimeoutForTest(std::chrono::milliseconds limit) {
  request_timeout_ms = static_cast<long>(limit.count());
}

base::Error Probe(const std::string& url, std::chrono::milliseconds limit) {
  char errbuf[CURL_ERROR_SIZE] = {0};
  Request h = NewRequest(url, static_cast<long>(limit.count()), errbuf);
  if (!h) return base::Error::New("cannot create HTTP request");
  curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK) return TransferError(rc, errbuf);
  return {};
}

base::Error CheckAPIURL(const std::string& api_url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Error::New("cmp_api_url cannot be checked");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, api_url.c_str(), 0); rc != CURLUE_OK) {
    return base::Error::New("cmp_api_url is not a valid URL: " +
                            base::LowerFirst(curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::string s = scheme ? scheme : "";
  std::string hostname = host ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  if (s != "http") return base::Error::New("cmp_api_url must be an http or https URL");
  if (platform::IsLoopbackHost(hostname)) return {};
  return base::Error::New("cmp_api_url must use https for non-loopback host " +
                          base::Quote(hostname));
}

base::Result<State> Register(const std::string& api_url, const std::string& registration_token,
                             const std::string& hostname, const std::string& os,
                             const std::string& arch, const std::string& version) {
  if (base::Error err = CheckAPIURL(api_url)) return base::Wrap("register", err);
  // Members in alphabetical order, written compactly.
  nlohmann::ordered_json req;
  req["agent_version"] = version;
  req["arch"] = arch;
  req["hostname"] = hostname;
  req["os"] = os;
  req["registration_token"] = registration_token;
  std::string body = req.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  auto ans = PostJSON(api_url + "/api/v1/agent/register", body);
  if (!ans.ok()) return base::Wrap("register", ans.error());
  if (ans->status != 200) return NewAPIError(ans->status, std::move(ans->body));

  auto obj = ParseObject(ans->body);
  if (!obj.ok()) return base::Wrap("register: parse response", obj.error());
  State st;
  for (auto [key, field] : {std::pair{"agent_id", &st.agent_id},
                            {"refresh_token", &st.refresh_token},
                            {"collector_endpoint", &st.collector_endpoint},
                            {"vm_id", &st.vm_id},
                            {"org_id", &st.org_id},
                            {"region", &st.region}}) {
    if (base::Error err = ReadString(*obj, key, *field)) {
      return base::Wrap("register: parse response", err);
    }
  }
  st.registered_at = UtcNowRFC3339();
  return st;
}

base::Result<RefreshResult> RefreshAccessToken(const std::string& api_url,
                                               const std::string& refresh_token) {
  if (base::Error err = CheckAPIURL(api_url)) return base::Wrap("refresh", err);
  nlohmann::ordered_json req;
  req["refresh_token"] = refresh_token;
  std::string body = req.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  auto ans = PostJSON(api_url + "/api/v1/agent/token/refresh", body);
  if (!ans.ok()) return base::Wrap("refresh", ans.error());
  if (ans->status != 200) return NewAPIError(ans->status, std::move(ans->body));

  auto obj = ParseObject(ans->body);
  if (!obj.ok()) return base::Wrap("refresh: parse response", obj.error());
  RefreshResult out;
  if (base::Error err = ReadString(*obj, "access_token", out.access_token)) {
    return base::Wrap("refresh: parse response", err);
  }
  if (base::Error err = ReadInt64(*obj, "expires_in_seconds", out.expires_in_seconds)) {
    return base::Wrap("refresh: parse response", err);
  }
  return out;
}

}  // namespace zelqora::registration
