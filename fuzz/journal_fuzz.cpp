// Fuzzes the journal reader, and checks that whatever it accepts is written back in a form that
// reads back to the same record.
#include <cstdint>
#include <string_view>

#include "install/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto record = qn::parseRecord(std::string_view(reinterpret_cast<const char*>(data), size), "Registro");
  if (!record) return 0;
  std::string text = qn::formatRecord(*record);
  auto again = qn::parseRecord(text, "Registro");
  if (!again) __builtin_trap();
  if (qn::formatRecord(*again) != text) __builtin_trap();
  return 0;
}
