/*
 * Pins down how JSON text is parsed, how members are looked up and read into typed targets, and
 * how the journal text is written, down to the exact message, byte position and error code. The
 * tests share no state; those that need a ready document get it from parsed, which reports a parse
 * failure as a test failure. Most refusals stand in tables that a loop runs through the function
 * under test, with the input or key added to the failure output to identify the row. The journal
 * test goes both ways: it compares the written text, then parses it back.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace qn {
namespace {

using Json = nlohmann::json;

// The functions under test put this before the colon of their messages. The expected texts spell
// it out again, so a change here must be made there too.
constexpr std::string_view kSubject = "Pedido inválido";

Json parsed(std::string_view text) {
  auto value = parseJson(text, kSubject);
  // A failure here is recorded but does not end the test: the caller then gets a null Json. The
  // text after << is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(value.has_value()) << value.error().text();
  return value ? *value : Json();
}

// ---- Parsing ----

// Every fault is told in the program's words with the byte position (counted from 1), and only a
// text that ended too soon asks for more input (code 1).
TEST(JsonParse, FaultsAreShortSentencesWithPositionAndIncompleteMark) {
  struct Case {
    std::string text;
    std::string message;
    std::uint32_t code;
  };
  // Incomplete input reports the text's length: the C:\\Jogos row has 19 bytes, so its position is
  // 19. Other faults report the refused byte, which for UTF-8 need not be the bad lead byte: in
  // "a\xC3(" the lead is byte 3, but the parser refuses the "(" at byte 4, and breaksUtf8 must
  // look back to tell this from a plain unexpected character. The \x01 row is the counterpart: a
  // refused byte inside a string with no unfinished sequence before it.
  const Case cases[] = {
      {"", "Pedido inválido: nenhum dado recebido.", 1},
      {" \r\n\t", "Pedido inválido: nenhum dado recebido.", 1},
      {R"({"game": "C:\\Jogos)", "Pedido inválido: JSON incompleto na posição 19.", 1},
      {"[1, 2", "Pedido inválido: JSON incompleto na posição 5.", 1},
      {"{\"a\":", "Pedido inválido: JSON incompleto na posição 5.", 1},
      {"tru", "Pedido inválido: JSON incompleto na posição 3.", 1},
      {"-", "Pedido inválido: JSON incompleto na posição 1.", 1},
      {"\"\\u00", "Pedido inválido: JSON incompleto na posição 5.", 1},
      // A chunk boundary may split a UTF-8 sequence: that is not yet a fault.
      {"\"Jo\xC3", "Pedido inválido: JSON incompleto na posição 4.", 1},
      {"{\"a\" 1}", "Pedido inválido: caractere inesperado na posição 6.", 0},
      {"[1,]", "Pedido inválido: caractere inesperado na posição 4.", 0},
      {"nulx", "Pedido inválido: caractere inesperado na posição 4.", 0},
      {"{'a': 1}", "Pedido inválido: caractere inesperado na posição 2.", 0},
      {"\"a\x01\"", "Pedido inválido: caractere inesperado na posição 3.", 0},
      {"\"\\x\"", "Pedido inválido: caractere inesperado na posição 3.", 0},
      {"{} x", "Pedido inválido: conteúdo depois do valor JSON na posição 4.", 0},
      {"[1][2]", "Pedido inválido: conteúdo depois do valor JSON na posição 4.", 0},
      {"\"a\xFF\"", "Pedido inválido: UTF-8 inválido na posição 3.", 0},
      {"\"a\xC3(\"", "Pedido inválido: UTF-8 inválido na posição 4.", 0},
      {"\"\xE2\x82(\"", "Pedido inválido: UTF-8 inválido na posição 4.", 0},
      {"\"\xED\xA0\x80\"", "Pedido inválido: UTF-8 inválido na posição 3.", 0},  // an encoded surrogate
      {"\"\xC0\xAF\"", "Pedido inválido: UTF-8 inválido na posição 2.", 0},      // an overlong "/"
  };
  for (const auto& c : cases) {
    auto value = parseJson(c.text, kSubject);
    // ASSERT leaves the test at once, because the lines below read error(), which needs a result
    // without a value.
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().kind(), ErrorKind::invalid) << c.text;
    EXPECT_EQ(value.error().text(), c.message) << c.text;
    EXPECT_EQ(value.error().code(), c.code) << c.text;
  }
}

TEST(JsonParse, FirstValueOnlyIgnoresWhatFollowsButStillWaitsForAnUnfinishedValue) {
  // The text holds a second object and a stray word, which the default mode would refuse as
  // content after the value.
  auto value = parseJson(R"({"game": "a"} {"game": "b"} lixo)", kSubject, true);
  ASSERT_TRUE(value.has_value()) << value.error().text();
  // nlohmann reads a braced list of pairs that start with a string as an object, so this is
  // {"game": "a"} and not a list.
  EXPECT_EQ(*value, Json({{"game", "a"}}));

  // The object is still open after the comma, so code 1 asks for more input even in this mode.
  auto unfinished = parseJson(R"({"game": "a", )", kSubject, true);
  ASSERT_FALSE(unfinished.has_value());
  EXPECT_EQ(unfinished.error().code(), 1u);

  // The missing colon cannot be mended by more bytes, so the code is 0 and a chunked reader can
  // give up.
  auto bad = parseJson(R"({"game" "a"} )", kSubject, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), 0u);
}

// Nesting and the number of values are bounded: the limit itself parses, one more is refused in
// the program's words, whatever kind of value crosses it.
TEST(JsonParse, DepthAndValueCountAreBounded) {
  // Puts nothing between the opening and closing parts. With brackets the innermost list is simply
  // empty; with {"a": the innermost member has no value, which does not matter where the depth
  // limit stops the parse before the first closing brace.
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Gives a list of count items, which costs count + 1 values when the item is a scalar, because
  // the list itself is counted.
  auto list = [](std::size_t count, std::string_view item) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) text += ',';
      text += item;
    }
    return text + "]";
  };
  const std::string tooDeep = "Pedido inválido: o JSON tem mais de 64 níveis de listas e objetos.";
  const std::string tooMany = "Pedido inválido: o JSON tem mais de 65536 valores.";
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // empty: parses
  };
  // The object row wraps 64 objects in one list, so the last object is the 65th level and shows
  // that lists and objects share one depth count. In the row of empty lists the depth never passes
  // 2, so only the value count can refuse it: 1 + 65536 is one too many.
  const Case cases[] = {
      {"64 lists", nested(kMaxJsonDepth, "[", "]"), ""},
      {"65 lists", nested(kMaxJsonDepth + 1, "[", "]"), tooDeep},
      {"65 objects", nested(kMaxJsonDepth, "{\"a\":", "}").insert(0, "[") + "]", tooDeep},
      // Cut off long before its end: the parser stops at the limit, not at the end of the text.
      {"unfinished deep list", std::string(1 << 20, '['), tooDeep},
      // The outer list is one value, so 65535 items reach the limit exactly.
      {"65536 values", list(kMaxJsonValues - 1, "0"), ""},
      {"65537 values", list(kMaxJsonValues, "0"), tooMany},
      {"empty lists", list(kMaxJsonValues, "[]"), tooMany},
      {"keys count", list(kMaxJsonValues / 2, "{\"k\":1}"), tooMany},
  };
  for (const auto& c : cases) {
    auto value = parseJson(c.text, kSubject);
    if (c.message.empty()) {
      EXPECT_TRUE(value.has_value()) << c.name << ": " << value.error().text();
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.name;
    EXPECT_EQ(value.error().kind(), ErrorKind::invalid) << c.name;
    EXPECT_EQ(value.error().text(), c.message) << c.name;
    EXPECT_EQ(value.error().code(), 0u) << c.name;  // a chunked reader must not wait for more
  }
}

TEST(JsonParse, EveryValidEscapeIsDecoded) {
  Json value = parsed(R"(["\u0026\u003c\u003e", "Jo\u00e3o", "\ud83d\ude00", "\/\b\f\n\r\t\"\\", "\u2028\u2029", "\u0000"])");
  // Also stops the test if parsed returned null, whose size is 0.
  ASSERT_EQ(value.size(), 6u);
  EXPECT_EQ(value[0], "&<>");
  EXPECT_EQ(value[1], "João");
  EXPECT_EQ(value[2], "\xF0\x9F\x98\x80");
  EXPECT_EQ(value[3], "/\b\f\n\r\t\"\\");
  EXPECT_EQ(value[4], "\xE2\x80\xA8\xE2\x80\xA9");
  // Compared as a std::string of length 1, since a plain "\0" literal would be taken as a C string
  // and end before its first character.
  EXPECT_EQ(value[5].get<std::string>(), std::string(1, '\0'));
}

// ---- Member lookup and typed reads ----

TEST(JsonMember, ExactKeyFirstThenCaseFoldedAndNullCountsAsAbsent) {
  Json object = parsed(R"({"FILES": 3, "Files": 1, "files": 2, "ÁREA": 4, "gone": null, "Nada": null})");
  struct Case {
    std::string key;
    // Compared by address, so the table tells which member was found, not merely an equal value.
    // The addresses stay valid because the keys named below exist in object, and operator[]
    // therefore inserts nothing.
    const Json* expected;
  };
  const Case cases[] = {
      {"files", &object["files"]},  // the exact key wins over the folded ones
      {"Files", &object["Files"]},
      {"fiLES", &object["FILES"]},  // no exact key: the first folded match in byte order
      {"área", &object["ÁREA"]},    // folding is Unicode, not ASCII only
      {"gone", nullptr},
      {"nada", nullptr},
      {"missing", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(findMember(object, c.key), c.expected) << c.key;
  // A value that is not an object has no members, so the lookup gives nullptr instead of throwing.
  EXPECT_EQ(findMember(Json::array({1}), "files"), nullptr);
}

TEST(JsonMember, TypedReadsFillTheTargetOrNameTheExpectedType) {
  // The last four numbers sit at the edges of the signed 64-bit range. 9223372036854775808 is one
  // too large but still fits an unsigned 64-bit integer, so it gets the range message;
  // 18446744073709551616 fits neither, is parsed as floating point and gets the wrong-type
  // message.
  Json object = parsed(R"({
    "text": "João", "flag": true, "count": -42, "list": [1, 2],
    "nothing": null, "number": 7, "fraction": 1.5, "whole": 1.0, "exponent": 1e3,
    "largest": 9223372036854775807, "smallest": -9223372036854775808,
    "above": 9223372036854775808, "huge": 18446744073709551616
  })");

  std::string text = "kept";
  bool flag = false;
  std::int64_t count = 5;
  // The upper-case key finds "text", so the typed reads go through the folded lookup as well.
  ASSERT_TRUE(readString(object, "TEXT", text, kSubject).has_value());
  EXPECT_EQ(text, "João");
  ASSERT_TRUE(readBool(object, "flag", flag, kSubject).has_value());
  EXPECT_TRUE(flag);
  ASSERT_TRUE(readInt64(object, "count", count, kSubject).has_value());
  EXPECT_EQ(count, -42);
  // The parser stores this as unsigned, so it takes the branch with the range check and must pass
  // at the limit itself; "smallest" is negative and takes the signed branch.
  ASSERT_TRUE(readInt64(object, "largest", count, kSubject).has_value());
  EXPECT_EQ(count, INT64_MAX);
  ASSERT_TRUE(readInt64(object, "smallest", count, kSubject).has_value());
  EXPECT_EQ(count, INT64_MIN);
  auto list = readArray(object, "list", kSubject);
  // Two checks before the list is used: the result must hold a value, and the pointer in it must
  // not be null, which would mean an absent member.
  ASSERT_TRUE(list.has_value());
  ASSERT_NE(*list, nullptr);
  EXPECT_EQ((*list)->size(), 2u);

  // Absent and null members leave every target as it was.
  for (const char* key : {"nothing", "absent"}) {
    // None of these is the type's empty value, so a reader that cleared its target would be
    // noticed.
    text = "kept";
    flag = true;
    count = 5;
    EXPECT_TRUE(readString(object, key, text, kSubject).has_value());
    EXPECT_TRUE(readBool(object, key, flag, kSubject).has_value());
    EXPECT_TRUE(readInt64(object, key, count, kSubject).has_value());
    auto none = readArray(object, key, kSubject);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, nullptr);
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(flag);
    EXPECT_EQ(count, 5);
  }

  using Read = std::function<Expected<void>(std::string_view)>;
  Read asText = [&](std::string_view key) { return readString(object, key, text, kSubject); };
  Read asBool = [&](std::string_view key) { return readBool(object, key, flag, kSubject); };
  Read asInt = [&](std::string_view key) { return readInt64(object, key, count, kSubject); };
  // Drops the list pointer and keeps only the error. The return type is spelled out because the
  // two returns have no common type to deduce.
  Read asList = [&](std::string_view key) -> Expected<void> {
    auto l = readArray(object, key, kSubject);
    if (!l) return fail(l.error());
    return {};
  };
  struct Case {
    Read read;
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {asText, "number", "Pedido inválido: o campo \"number\" deveria ser texto."},
      {asText, "list", "Pedido inválido: o campo \"list\" deveria ser texto."},
      {asBool, "text", "Pedido inválido: o campo \"text\" deveria ser booleano."},
      {asBool, "number", "Pedido inválido: o campo \"number\" deveria ser booleano."},
      {asInt, "text", "Pedido inválido: o campo \"text\" deveria ser número inteiro."},
      {asInt, "fraction", "Pedido inválido: o campo \"fraction\" deveria ser número inteiro."},
      {asInt, "whole", "Pedido inválido: o campo \"whole\" deveria ser número inteiro."},
      {asInt, "exponent", "Pedido inválido: o campo \"exponent\" deveria ser número inteiro."},
      {asInt, "flag", "Pedido inválido: o campo \"flag\" deveria ser número inteiro."},
      {asInt, "above", "Pedido inválido: o campo \"above\" passa do limite de um inteiro de 64 bits."},
      {asInt, "huge", "Pedido inválido: o campo \"huge\" deveria ser número inteiro."},
      {asList, "text", "Pedido inválido: o campo \"text\" deveria ser lista."},
  };
  for (const auto& c : cases) {
    count = 5;
    auto result = c.read(c.key);
    ASSERT_FALSE(result.has_value()) << c.key;
    EXPECT_EQ(result.error().kind(), ErrorKind::invalid) << c.key;
    EXPECT_EQ(result.error().text(), c.message) << c.key;
  }
  EXPECT_EQ(count, 5) << "a refused number must not be stored";
}

TEST(JsonMember, RequireObjectAcceptsObjectsAndNullOnly) {
  EXPECT_TRUE(requireObject(Json::object(), "o pedido", kSubject).has_value());
  // A default-constructed Json is null, the other accepted value.
  EXPECT_TRUE(requireObject(Json(), "o pedido", kSubject).has_value());
  // The elements are wrapped in Json so that the braces form a list of one type; they cover a
  // list, a string, a number and a boolean.
  for (const Json& value : {Json::array(), Json("x"), Json(1), Json(false)}) {
    auto result = requireObject(value, "o pedido", kSubject);
    ASSERT_FALSE(result.has_value()) << value.dump();
    EXPECT_EQ(result.error().text(), "Pedido inválido: o pedido deveria ser um objeto.");
  }
}

// ---- Journal form ----

TEST(JsonWrite, IndentedInInsertionOrderWithHtmlAndSeparatorEscapes) {
  nlohmann::ordered_json value;
  // The last character, U+2027, shares its first two bytes with U+2028 and U+2029 and must stay
  // unescaped, so the writer has to look at the third byte too.
  value["zeta"] = "<a & b> Jo\xC3\xA3o \xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7";
  value["alpha"] = nlohmann::ordered_json::array();
  value["nested"]["n"] = -1;
  value["nested"]["quote"] = "\"\\\n\x01";
  // The elements are not pairs, so nlohmann makes this a list and not an object.
  value["list"] = {1, "x"};
  // "zeta" stands before "alpha" because ordered_json keeps insertion order; a plain Json would
  // sort the keys.
  const std::string expected =
      "{\n"
      "  \"zeta\": \"\\u003ca \\u0026 b\\u003e Jo\xC3\xA3o \\u2028|\\u2029|\xE2\x80\xA7\",\n"
      "  \"alpha\": [],\n"
      "  \"nested\": {\n"
      "    \"n\": -1,\n"
      "    \"quote\": \"\\\"\\\\\\n\\u0001\"\n"
      "  },\n"
      "  \"list\": [\n"
      "    1,\n"
      "    \"x\"\n"
      "  ]\n"
      "}";
  std::string written = writeJournalJson(value);
  EXPECT_EQ(written, expected);

  // What a standard reader makes of it is the original value.
  Json back = parsed(written);
  EXPECT_EQ(back["zeta"], value["zeta"]);
  EXPECT_EQ(back["nested"]["quote"], value["nested"]["quote"]);
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  nlohmann::ordered_json value;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape. The single bad byte becomes the three bytes EF BF BD, and its neighbours stay.
  value["game"] = "a\xFF" "b";
  EXPECT_EQ(writeJournalJson(value), "{\n  \"game\": \"a\xEF\xBF\xBD" "b\"\n}");
}

}  // namespace
}  // namespace qn
