// For tests only: the small ZIP archives under tests/data/zip and the formulas of their contents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace qn {

// The archives under tests/data/zip come from tests/data/zip/make_fixtures.py, which documents
// how each one was made or broken. Under Wine the source tree is reached through drive Z:.
inline std::string fixturePath(std::string_view name) {
  std::string path = std::string(QN_SOURCE_DIR) + "/tests/data/zip/" + std::string(name);
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
  path = "Z:" + path;
#endif
  return path;
}

// The same formulas as make_fixtures.py.
inline std::string textLines(int count) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "Linha " + std::to_string(i) + " do arquivo de teste.\n";
  return out;
}
inline std::string patternBytes(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>((i * 7 + i / 256) % 251));
  return out;
}

struct Archive {
  File file;
  std::uint64_t size = 0;
};

inline Archive openArchive(const std::string& path) {
  auto file = File::open(path, File::Mode::read);
  EXPECT_TRUE(file.has_value()) << file.error().text();
  if (!file) return {};
  auto info = file->describe();
  EXPECT_TRUE(info.has_value()) << info.error().text();
  if (!info) return {};
  return {std::move(*file), static_cast<std::uint64_t>(info->size)};
}

}  // namespace qn
