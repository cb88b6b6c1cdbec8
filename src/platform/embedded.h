// Files compiled into the executable at build time (see cmake/embed.cmake).
#pragma once

#include <string_view>

namespace qn {

enum class EmbeddedId { nativePs1, brandPng, brandIco, manifest };

// The bytes of an embedded file.
std::string_view embeddedFile(EmbeddedId id);

}  // namespace qn
