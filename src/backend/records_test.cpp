/*
 * Pins the exact bytes of the response line and the rules for accepting a request. The response
 * and decoding tests call the two functions directly. The reading test feeds readRequest from an
 * in-memory reader that controls how the bytes are split, so it covers the point where reading
 * must stop as well as the value decoded.
 */
#include "backend/records.h"

#include <gtest/gtest.h>

#include <deque>

#include "backend/backend.h"

namespace qn {
namespace {

TEST(BackendResponse, FieldsInOrderEmptyOnesLeftOut) {
  EXPECT_EQ(backendResponse(Result{.message = "Pronto."}, false), R"({"message":"Pronto.","error":false})" "\n");
  EXPECT_EQ(backendResponse(Result{}, true), R"({"message":"","error":true})" "\n");
  Result full{.message = "Instalação verificada: 2 alterados.",
              .game = "C:\\Jogos Área\\The Witcher 3",
              .archive = "C:\\Users\\João\\Downloads\\wo.zip",
              .status = "installed",
              .count = 76,
              .missing = {"bin/x64/dinput8.dll"},
              .changed = {"a <b> & c", "d"},
              .build = "4.04",
              .registered = "D:\\Outra Biblioteca\\The Witcher 3"};
  // Compared as a whole string, so key order, spacing and escaping all count: backslashes are
  // doubled, while ã, < and & stay literal.
  EXPECT_EQ(backendResponse(full, false),
            R"({"message":"Instalação verificada: 2 alterados.","game":"C:\\Jogos Área\\The Witcher 3",)"
            R"("archive":"C:\\Users\\João\\Downloads\\wo.zip","status":"installed","count":76,)"
            R"("missing":["bin/x64/dinput8.dll"],"changed":["a <b> & c","d"],"build":"4.04",)"
            R"("registered":"D:\\Outra Biblioteca\\The Witcher 3","error":false})"
            "\n");
  // A negative count is still a count.
  EXPECT_EQ(backendResponse(Result{.message = "x", .count = -1}, true), R"({"message":"x","count":-1,"error":true})" "\n");
}

TEST(DecodeRequest, KeysAndTypes) {
  auto r = decodeRequest(R"({"Game":"C:\\Jogos","game":"D:\\Exato","ARCHIVE":"a.zip","user":"João","confirm":true,"x":{}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->game, "D:\\Exato");  // the exact key wins over one in another case
  EXPECT_EQ(r->archive, "a.zip");
  EXPECT_EQ(r->user, "João");
  EXPECT_TRUE(r->confirm);

  auto empty = decodeRequest("null trailing bytes are ignored");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->game, "");
  EXPECT_FALSE(empty->confirm);

  // The first four are complete values of a wrong type, with no conversion from "true" to a
  // boolean; the last is an object that never closes.
  for (const char* bad : {R"({"confirm":"true"})", R"({"game":1})", R"([])", R"("texto")", "{"}) {
    EXPECT_FALSE(decodeRequest(bad).has_value()) << bad;
  }
}

// Hands out prepared chunks; a read after the last chunk means the stream is still open, which a
// test may forbid.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::deque<std::string> chunks, bool openAfter) : chunks_(std::move(chunks)), openAfter_(openAfter) {}
  Expected<std::size_t> read(std::span<char> buffer) override {
    ++reads;
    // Returning 0 is what readRequest takes as the end of the input.
    if (chunks_.empty()) {
      if (openAfter_) ADD_FAILURE() << "read past a complete value: the child would block on an open pipe";
      return 0;
    }
    std::string& c = chunks_.front();
    // A chunk larger than the caller's buffer is handed out over several reads, and its remainder
    // stays at the front of the queue.
    std::size_t n = std::min(c.size(), buffer.size());
    std::copy_n(c.data(), n, buffer.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
  bool openAfter_;
};

TEST(ReadRequest, StopsAtACompleteValueAndAtTheLimit) {
  // The first chunk alone is incomplete, so readRequest must read again; the second closes the
  // object, and a third read would fail the test.
  ChunkReader split({R"({"user":)", R"("João"})"}, /*openAfter=*/true);
  auto r = readRequest(split);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->user, "João");

  // The value must be complete within the first 16384 bytes; what follows is never read.
  const std::string head = R"({"user":"x")";
  // The padding leaves one byte for the brace: 11 bytes of head, 16372 spaces and "}" make exactly
  // 16384.
  std::string pad(16384 - head.size() - 1, ' ');
  ChunkReader justFits({head + pad + "}", std::string(5000, 'z')}, false);
  EXPECT_TRUE(readRequest(justFits).has_value());
  // One more space moves the brace to byte 16385, so the text is still incomplete when the limit
  // ends the reading.
  ChunkReader tooLong({head + pad + " }"}, false);
  auto cut = readRequest(tooLong);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "Pedido inválido: JSON incompleto na posição 16384.");

  // The first read already returns 0, so the error comes from decoding an empty text.
  ChunkReader nothing({}, false);
  auto none = readRequest(nothing);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Pedido inválido: nenhum dado recebido.");
}

}  // namespace
}  // namespace qn
