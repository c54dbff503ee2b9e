#pragma once
// A headless Chromium driven over its DevTools protocol on a pipe (--remote-debugging-pipe):
// the browser reads commands from its descriptor 3 and writes answers and events to 4, each a
// JSON message ended by a NUL byte. No port is opened and nothing but the browser is needed.
//
//   auto browser = Browser::Start(*FindChromium(), dir);
//   std::string page = browser->OpenPage("http://127.0.0.1:8081/");
//   json v = browser->Evaluate(page, "document.title");
//
// Every call waits at most its timeout; the browser is killed when the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelqora::browser {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The chromium program on PATH, if any.
std::optional<fs::path> FindChromium();

class Browser {
 public:
  // Starts `chromium` headless with a new empty profile inside `dir`; its own output goes to
  // dir/chromium.log. Null when it does not start.
  static std::unique_ptr<Browser> Start(const fs::path& chromium, const fs::path& dir);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Sends one command (to the browser, or to a page's session) and returns its result; an error
  // answer or no answer within `timeout` fails the current test and returns null.
  json Call(const std::string& method, const json& params, const std::string& session = "",
            std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Opens a new tab on `url` at the given viewport size; returns its session.
  std::string OpenPage(const std::string& url, int width, int height);
  void Resize(const std::string& session, int width, int height, bool mobile);
  // The value of a JavaScript expression in the page (returned by value).
  json Evaluate(const std::string& session, const std::string& expression);
  // A real left click, pressed and released at the middle of the element `selector` names.
  bool Click(const std::string& session, const std::string& selector);
  // The whole page as PNG into `path`.
  bool Screenshot(const std::string& session, const fs::path& path);

  std::string Log() const;

 private:
  Browser() = default;
  bool Send(const json& message);
  std::optional<json> Receive(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_id_ = 1;
  std::string pending_;  // bytes read after the last whole message
  fs::path log_;
};

// Base64 as the protocol carries binary data.
std::string DecodeBase64(const std::string& text);

}  // namespace zelqora::browser
