#pragma once
// Client of the control-plane HTTP API: registration (one-time token -> identity and refresh
// token) and refresh (refresh token -> short-lived access token). One attempt per call; the
// callers wait and retry.
//
//   auto st = registration::Register(url, token, host, "windows", "amd64", version);
//   auto tok = registration::RefreshAccessToken(url, st->RefreshToken);
//   if (const auto* api = tok.error().As<registration::APIError>(); api && api->StatusCode == 401)
//     ...  // revoked
//
// Every call is a JSON POST with a 10-second overall limit, proxy settings from the
// environment and TLS verified against the system trust store. Redirects are not followed (they
// would carry the token elsewhere): a 3xx answer is an APIError like any status other than 200.
// Secrets never appear in an error message.

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "registration/state.h"

namespace zelqora::registration {

// An answer with a status other than 200. Carried as the payload of the returned error, whose
// message is "CMP API error <status>" (the body is not part of the message):
//   err.As<APIError>()->StatusCode
struct APIError {
  int64_t status_code = 0;
  std::string body;  // the complete response body
};

// The error for an answer with this status and body.
base::Error NewAPIError(int64_t status, std::string body);

struct RefreshResult {
  std::string access_token;
  int64_t expires_in_seconds = 0;  // as the server sent it
};

// POST <api_url>/api/v1/agent/register. Errors: "register: <transport error>", "register: parse
// response: <reader error>", or an APIError. RegisteredAt is the current UTC time.
base::Result<State> Register(const std::string& api_url, const std::string& registration_token,
                             const std::string& hostname, const std::string& os,
                             const std::string& arch, const std::string& version);

// POST <api_url>/api/v1/agent/token/refresh. Errors: "refresh: <transport error>", "refresh:
// parse response: <reader error>", or an APIError (401 means the credentials are revoked).
base::Result<RefreshResult> RefreshAccessToken(const std::string& api_url,
                                               const std::string& refresh_token);

// Whether an HTTP server answers at `url`, with any status: one HEAD request, TLS verified as
// for the calls above, redirects not followed, within `limit`. The error is libcurl's message,
// for example "could not resolve host: cmp.example.com".
base::Error Probe(const std::string& url, std::chrono::milliseconds limit);

// Whether `api_url` may carry credentials: https to any host, or plain http to a loopback host
// (localhost, 127.0.0.0/8, ::1). Returns an empty error when it may, else a message that names
// the problem without a "bootstrap: " prefix, for example
// "cmp_api_url must use https for non-loopback host \"cmp.example.com\"".
base::Error CheckAPIURL(const std::string& api_url);

// Test hook: the overall limit of one call (connect, send, wait, read). Default 10 s.
void SetRequestTimeoutForTest(std::chrono::milliseconds limit);

}  // namespace zelqora::registration
