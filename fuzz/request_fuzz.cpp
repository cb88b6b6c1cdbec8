// Fuzzes the backend's request decoder and the response writer.
#include <cstdint>
#include <string_view>

#include "backend/records.h"

// Fields that decode are copied into the result, so the writer gets fuzzed strings as well as the
// decoder's error texts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = qn::decodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  qn::Result result;
  if (request) {
    result.game = request->game;
    result.archive = request->archive;
    result.message = request->user;
  } else {
    result.message = request.error().text();
  }
  (void)qn::backendResponse(result, !request);
  // Rejected requests return 0 too, so libFuzzer may still keep them in the corpus.
  return 0;
}
