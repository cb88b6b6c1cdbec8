/*
 * Turns console output bytes into UTF-8, either through a table for the upper 128 values or, for
 * 65001, by a round trip through UTF-16.
 */
#include "game/codepage.h"

#include "platform/text.h"

namespace qn {
namespace {

#include "game/codepage_tables.inc"

// Encodes one UTF-16 unit by itself, so surrogate pairs are not joined. U+00E7, for example, gives
// C3 A7.
void appendUtf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string decodeCodePage(std::string_view bytes, unsigned codePage) {
  if (codePage == 65001) return utf16ToUtf8(utf8ToUtf16(bytes));
  const char16_t* upper = codePage == 850 ? kCodePage850 : codePage == 1252 ? kCodePage1252 : kCodePage437;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (char b : bytes) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
    // for ASCII.
    auto byte = static_cast<unsigned char>(b);
    appendUtf8(out, byte < 0x80 ? char16_t(byte) : upper[byte - 0x80]);
  }
  return out;
}

}  // namespace qn
