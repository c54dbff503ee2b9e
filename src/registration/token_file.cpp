/*
 * Turns the raw bytes of a token file into the bare token, or into an error that gives the reason.
 * DecodeTokenFile checks the size, lets the byte-order mark choose between FromUTF8 and FromUTF16,
 * and trims the UTF-8 text that comes back. ReadTokenFile runs before it and only reads: judging
 * the bytes, their number included, is left to the decoder.
 */
#include "registration/token_file.h"

#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace zelqora::registration {

namespace {

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUTF16LEMark = "\xFF\xFE";
constexpr std::string_view kUTF16BEMark = "\xFE\xFF";

base::Result<std::string> FromUTF16(std::string_view bytes, bool big_endian) {
  const char* name = big_endian ? "UTF-16BE" : "UTF-16LE";
  if (bytes.size() % 2 != 0) {
    return base::Error::New(std::string(name) + " with an odd number of bytes");
  }
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    const auto lo = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 1 : 0)]);
    const auto hi = static_cast<unsigned char>(bytes[2 * i + (big_endian ? 0 : 1)]);
    // The bytes 72 00 after an FF FE mark give lo = 0x72 and hi = 0, so the unit is 0x0072, "r".
    units[i] = static_cast<char16_t>(hi << 8 | lo);
    if (units[i] == u'\0') {
      // The mark counts: offsets are those of the file.
      return base::Error::New(std::string(name) + " with a NUL character at offset " +
                              std::to_string(2 + 2 * i));
    }
  }
  auto text = base::UTF16ToUTF8(units);
  if (!text)
    return base::Error::WithCause(std::string(name) + ": " + text.error().Message(), text.error());
  return text;
}

base::Result<std::string> FromUTF8(std::string_view bytes, size_t mark) {
  for (size_t i = 0; i < bytes.size();) {
    // Tested before decoding because U+0000 is valid UTF-8 and would pass. UTF-16LE text without a
    // mark stops here: "reg" starts 72 00, a NUL at offset 1.
    if (bytes[i] == '\0') {
      return base::Error::New("a NUL byte at offset " + std::to_string(mark + i) +
                              " (UTF-16 needs a byte-order mark)");
    }
    const base::Rune r = base::DecodeRune(bytes.substr(i));
    if (r.cp < 0) {
      return base::Error::New("invalid UTF-8 at offset " + std::to_string(mark + i) +
                              " (UTF-8, or UTF-16 with a byte-order mark, is expected)");
    }
    i += r.len;
  }
  return std::string(bytes);
}

}  // namespace

base::Result<std::string> DecodeTokenFile(std::string_view bytes) {
  if (bytes.size() > kMaxTokenFileBytes) {
    return base::Error::New("more than " + std::to_string(kMaxTokenFileBytes) + " bytes");
  }
  if (bytes.empty()) return base::Error::New("the file is empty");
  base::Result<std::string> text = std::string();
  if (bytes.starts_with(kUTF8Mark)) {
    text = FromUTF8(bytes.substr(kUTF8Mark.size()), kUTF8Mark.size());
  } else if (bytes.starts_with(kUTF16LEMark)) {
    // A UTF-32LE mark, FF FE 00 00, also lands here and fails on its zero unit at offset 2.
    text = FromUTF16(bytes.substr(kUTF16LEMark.size()), false);
  } else if (bytes.starts_with(kUTF16BEMark)) {
    text = FromUTF16(bytes.substr(kUTF16BEMark.size()), true);
  } else {
    text = FromUTF8(bytes, 0);
  }
  if (!text) return text.error();
  // Trimmed after decoding, so that blanks are recognised in either encoding. A file holding just
  // a mark passes the empty check above and is refused below.
  std::string token(base::TrimSpace(*text));
  if (token.empty()) return base::Error::New("nothing but blanks");
  return token;
}

base::Result<std::string> ReadTokenFile(const std::string& path) {
  return base::ReadFileHead(path, kMaxTokenFileBytes + 1);
}

}  // namespace zelqora::registration
