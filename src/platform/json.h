// The JSON rules every reader and writer of the program shares: parsing with short Portuguese
// messages, the member lookup (exact key first, then without regard to case), typed field reads
// that leave absent fields empty, and the indented form of the install journal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace qn {

// The most lists and objects one inside another, and the most values (keys included) one document
// may hold. Every document the program reads (manifest, journal, request) needs a few levels and a
// few hundred values; the limits bound the memory and time a hostile file can cost.
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonValues = 1 << 16;

// Parses text as one JSON value. Errors have kind invalid and read "<subject>: <fault> na posição
// N." (N counts bytes from 1), or "<subject>: nenhum dado recebido." for text with nothing but
// white space. When the text ended before the value was complete the error's code() is 1, so a
// reader that takes its input in chunks knows to read more; every other fault has code 0. With
// firstValueOnly the bytes after the first complete value are not looked at; otherwise anything
// but white space after it is an error. Strings must be valid UTF-8. A document beyond
// kMaxJsonDepth or kMaxJsonValues is refused ("<subject>: o JSON tem mais de 64 níveis de listas e
// objetos." or "... mais de 65536 valores.") as soon as the parser reaches the limit.
Expected<nlohmann::json> parseJson(std::string_view text, std::string_view subject, bool firstValueOnly = false);

// The member of object named key: the exact key if present, otherwise the first key (in byte
// order) equal to it under simple case folding. nullptr when there is none, when the member's
// value is null (null counts as absent, as for a field never written), or when object is no object.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view key);

// Typed reads of one member into a target. An absent or null member leaves the target as it is
// (callers start from an empty record); a member of another JSON type is an error of kind invalid:
// "<subject>: o campo "<key>" deveria ser <texto|booleano|número inteiro|lista>.".
Expected<void> readString(const nlohmann::json& object, std::string_view key, std::string& target,
                          std::string_view subject);
Expected<void> readBool(const nlohmann::json& object, std::string_view key, bool& target, std::string_view subject);
// Integers only: 1.0 and 1e3 are refused, as is anything outside the signed 64-bit range.
Expected<void> readInt64(const nlohmann::json& object, std::string_view key, std::int64_t& target,
                         std::string_view subject);
// The member as a list; nullptr when absent or null.
Expected<const nlohmann::json*> readArray(const nlohmann::json& object, std::string_view key,
                                          std::string_view subject);

// A whole document or a list item that must be an object. null passes (it leaves the record
// empty); any other type is "<subject>: <what> deveria ser um objeto.".
Expected<void> requireObject(const nlohmann::json& value, std::string_view what, std::string_view subject);

// The journal's form: two spaces of indentation, keys in insertion order, [] for an empty list,
// UTF-8 unescaped except for the JSON escapes and "<", ">", "&", U+2028, U+2029 (written as
// \u003c, \u003e, \u0026, \u2028, \u2029), and no line feed after the closing brace. Invalid UTF-8
// in a string is written as U+FFFD.
std::string writeJournalJson(const nlohmann::ordered_json& value);

}  // namespace qn
