#include "platform/internal.h"

namespace qn::detail {

std::string cannot(std::string_view verb, std::string_view path) {
  std::string s = "Não foi possível ";
  s += verb;
  s += ' ';
  s += path;
  return s;
}

}  // namespace qn::detail
