#pragma once
// Texts joined into one that keeps every byte, for the data the installer's immediate actions
// hand their deferred ones: "<length>:<bytes>" for each, the length in at most five decimal
// digits.
//
//   std::string text;
//   AppendField(text, "a:b");  AppendField(text, "");        // "3:a:b0:"
//   std::string_view rest = text;  std::string f;
//   while (!rest.empty() && TakeField(rest, f)) ...;

#include <string>
#include <string_view>

namespace zelqora::installer {

inline constexpr size_t kMaxFieldBytes = 99999;

void AppendField(std::string& out, std::string_view field);

// Takes the field at the front of `text` into `field` and drops it from `text`; false (with
// `text` as it was) when `text` does not start with a whole field.
bool TakeField(std::string_view& text, std::string& field);

}  // namespace zelqora::installer
