// Console tools (reg.exe, tasklist.exe) write redirected output in the console's OEM code page, not
// in UTF-8; their output is turned into UTF-8 here before anything parses or shows it.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// The bytes of a text in the given Windows code page, as UTF-8.
//   437, 850, 1252: every byte decoded through its table (the five bytes that 1252 leaves
//                   undefined become the C1 control of the same value, as Windows does).
//   65001 (UTF-8):  passed through, each invalid sequence replaced by U+FFFD.
//   anything else:  decoded as 437, the OEM page of a console with no other setting. Its lower half
//                   is ASCII and every byte maps to a character, so the result is always valid
//                   UTF-8 and the ASCII names the callers look for (witcher3.exe, REG_SZ) survive.
std::string decodeCodePage(std::string_view bytes, unsigned codePage);

}  // namespace qn
