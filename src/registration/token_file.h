#pragma once
// The one-time registration token as administrators write it into the token file: by hand, with
// cmd's echo, PowerShell's ">" or Out-File (UTF-16LE with a byte-order mark), Set-Content or
// Notepad (UTF-8 with or without one). Every reader of the token file decodes it here, so the
// agent and its checks agree on what the file holds.
//
//   auto bytes = registration::ReadTokenFile(path);
//   auto token = registration::DecodeTokenFile(*bytes);
//   if (!token) ZLOG("... token file {} is not usable ({}) ...", path, token.error());

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelqora::registration {

// No token comes near this; a larger file is not a token file.
inline constexpr size_t kMaxTokenFileBytes = 64 * 1024;

// The token the file's bytes hold, as UTF-8 without the surrounding white space (Unicode blanks
// and line ends). Accepted: UTF-8 with or without a byte-order mark, UTF-16LE or UTF-16BE with
// one. Anything else fails, with a message that says what is wrong and never quotes the bytes:
// a NUL, invalid UTF-8, UTF-16 cut in the middle of a unit or with an unpaired surrogate, more
// than kMaxTokenFileBytes, nothing but blanks.
base::Result<std::string> DecodeTokenFile(std::string_view bytes);

// The bytes DecodeTokenFile needs of the file at `path`: at most kMaxTokenFileBytes and one
// more, so that a larger file is told apart without reading all of it. A missing file gives an
// error that Is(base::ErrNotExist()).
base::Result<std::string> ReadTokenFile(const std::string& path);

}  // namespace zelqora::registration
