/*
 * Turns JSON text into a checked request, stopping at the first field that fails, and turns a
 * result into one compact JSON line.
 */
#include "backend/records.h"

#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace qn {

namespace {
constexpr std::string_view kSubject = "Pedido inválido";
}

Expected<Request> decodeRequest(std::string_view text) {
  // The parse error is passed on as it is, because readRequest takes code 1 to mean that more
  // bytes may complete the value.
  auto value = parseJson(text, kSubject, /*firstValueOnly=*/true);
  if (!value) return fail(value.error());
  Request request;
  if (auto e = requireObject(*value, "o pedido", kSubject); !e) return fail(e.error());
  // null gets past requireObject and gives the defaults: empty strings and confirm false.
  if (value->is_null()) return request;
  if (auto e = readString(*value, "game", request.game, kSubject); !e) return fail(e.error());
  if (auto e = readString(*value, "archive", request.archive, kSubject); !e) return fail(e.error());
  if (auto e = readString(*value, "user", request.user, kSubject); !e) return fail(e.error());
  if (auto e = readBool(*value, "confirm", request.confirm, kSubject); !e) return fail(e.error());
  return request;
}

std::string backendResponse(const Result& result, bool error) {
  // The ordered variant keeps insertion order; plain nlohmann::json would sort the keys by name.
  nlohmann::ordered_json line;
  line["message"] = result.message;
  if (!result.game.empty()) line["game"] = result.game;
  if (!result.archive.empty()) line["archive"] = result.archive;
  if (!result.status.empty()) line["status"] = result.status;
  // Zero is left out like an empty text, so a count of 0 reads as no count; -1 is written.
  if (result.count != 0) line["count"] = result.count;
  if (!result.missing.empty()) line["missing"] = result.missing;
  if (!result.changed.empty()) line["changed"] = result.changed;
  if (!result.build.empty()) line["build"] = result.build;
  if (!result.registered.empty()) line["registered"] = result.registered;
  line["error"] = error;
  // Texts from the file system may hold invalid UTF-8; they are replaced rather than aborting.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace qn
