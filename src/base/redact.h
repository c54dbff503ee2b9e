#pragma once
// Removes secrets (tokens) from text that came from elsewhere, such as an error a server
// wrote, before it is logged.
//
//   base::Redactor redact;
//   redact.Add(access_token);
//   ZLOG("... {}", redact(err.Message()));

#include <string>
#include <vector>

namespace zelqora::base {

class Redactor {
 public:
  void Add(const std::string& secret) {
    // Very short values would match ordinary words; real tokens are long.
    if (secret.size() >= 8) secrets_.push_back(secret);
  }
  // `text` with every occurrence of a secret replaced by "[redacted]".
  std::string operator()(std::string text) const {
    for (const auto& s : secrets_) {
      for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
        text.replace(at, s.size(), "[redacted]");
      }
    }
    return text;
  }

 private:
  std::vector<std::string> secrets_;
};

}  // namespace zelqora::base
