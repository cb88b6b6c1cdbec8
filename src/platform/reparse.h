// Which reparse points stand for another file or folder. Pure, so the rule is tested everywhere.
#pragma once

#include <cstdint>

namespace qn {

// Whether a reparse point with this tag is a link: its "name surrogate" bit (0x20000000, what
// IsReparseTagNameSurrogate tests) says it stands for another file or folder (symbolic links,
// junctions and mount points, WSL's links). Other tags store this very file another way (WOF and
// NTFS compression, deduplication, cloud placeholders, AF_UNIX sockets, app execution aliases)
// and redirect nothing. Tag 0, which Windows never gives a reparse point, is how Wine shows a Unix
// symbolic link, so it is a link too.
constexpr bool reparseTagIsLink(std::uint32_t tag) { return tag == 0 || (tag & 0x20000000u) != 0; }

}  // namespace qn
