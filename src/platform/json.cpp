#include "platform/json.h"

#include <limits>

#include "platform/text.h"

namespace qn {

namespace {

using Json = nlohmann::json;

enum class JsonLimit { none, depth, values };

// JSON's own white space; nothing else may stand around a value.
bool onlyWhiteSpace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Whether the byte at index i (one the parser refused inside a string) breaks a UTF-8 sequence:
// either it is a non-ASCII byte itself, or the bytes before it began a sequence that it should
// have continued. Bytes the parser accepted before i are well formed, so looking back three bytes
// for an unfinished lead byte is enough.
bool breaksUtf8(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t back) -> unsigned char {
    return back <= i ? static_cast<unsigned char>(text[i - back]) : 0;
  };
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (at(0) >= 0x80) return true;
  if (at(1) >= 0xC0) return true;                                     // a lead byte, nothing after it
  if (at(2) >= 0xE0 && continuation(at(1))) return true;              // three or four bytes, one read
  if (at(3) >= 0xF0 && continuation(at(2)) && continuation(at(1))) return true;  // four bytes, two read
  return false;
}

// Forwards every event to nlohmann's tree builder, remembering whether a whole value has been
// seen and what went wrong, so that the fault can be told in the program's own words. It stops the
// parse as soon as the document nests deeper or holds more values than kMaxJsonDepth and
// kMaxJsonValues allow: a file of 16 MB of "[" would otherwise become millions of nested lists
// (gigabytes of memory and seconds of work) before anything could refuse it.
class TreeBuilder {
 public:
  explicit TreeBuilder(Json& root) : dom_(root, false) {}

  bool null() { return counted() && scalar(dom_.null()); }
  bool boolean(bool v) { return counted() && scalar(dom_.boolean(v)); }
  bool number_integer(Json::number_integer_t v) { return counted() && scalar(dom_.number_integer(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return counted() && scalar(dom_.number_unsigned(v)); }
  bool number_float(Json::number_float_t v, const std::string& s) {
    return counted() && scalar(dom_.number_float(v, s));
  }
  bool string(std::string& v) { return counted() && scalar(dom_.string(v)); }
  bool binary(Json::binary_t& v) { return counted() && scalar(dom_.binary(v)); }
  bool start_object(std::size_t n) { return opened() && dom_.start_object(n); }
  // A key costs a node of the object's map, so it counts like a value.
  bool key(std::string& k) { return counted() && dom_.key(k); }
  bool end_object() { return closed(dom_.end_object()); }
  bool start_array(std::size_t n) { return opened() && dom_.start_array(n); }
  bool end_array() { return closed(dom_.end_array()); }

  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception&) {
    failed_ = true;
    position_ = position;
    inString_ = !lastToken.empty() && lastToken.front() == '"';
    return false;
  }

  bool failed() const { return failed_; }
  JsonLimit exceeded() const { return exceeded_; }
  bool complete() const { return complete_; }
  std::size_t position() const { return position_; }
  bool inString() const { return inString_; }

 private:
  bool counted() {
    if (++values_ <= kMaxJsonValues) return true;
    exceeded_ = JsonLimit::values;
    return false;
  }
  bool opened() {
    if (!counted()) return false;
    if (++depth_ <= kMaxJsonDepth) return true;
    exceeded_ = JsonLimit::depth;
    return false;
  }
  bool scalar(bool ok) {
    if (depth_ == 0) complete_ = true;
    return ok;
  }
  bool closed(bool ok) {
    if (--depth_ == 0) complete_ = true;
    return ok;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  JsonLimit exceeded_ = JsonLimit::none;
  bool complete_ = false;
  bool failed_ = false;
  std::size_t position_ = 0;
  bool inString_ = false;
};

std::string quoted(std::string_view key) {
  std::string s = "\"";
  s += key;
  s += '"';
  return s;
}

std::unexpected<Error> wrongType(std::string_view subject, std::string_view key, std::string_view type) {
  std::string text(subject);
  text += ": o campo " + quoted(key) + " deveria ser ";
  text += type;
  text += '.';
  return fail(ErrorKind::invalid, std::move(text));
}

}  // namespace

Expected<Json> parseJson(std::string_view text, std::string_view subject, bool firstValueOnly) {
  auto error = [&](std::string_view fault, std::uint32_t code) {
    std::string t(subject);
    t += ": ";
    t += fault;
    return fail(ErrorKind::invalid, std::move(t), code);
  };
  auto at = [](std::string_view fault, std::size_t position) {
    return std::string(fault) + " na posição " + std::to_string(position) + ".";
  };
  if (onlyWhiteSpace(text)) return error("nenhum dado recebido.", 1);

  Json root;
  TreeBuilder builder(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, !firstValueOnly);
  if (ok && !builder.failed()) return root;
  if (builder.exceeded() == JsonLimit::depth)
    return error("o JSON tem mais de " + std::to_string(kMaxJsonDepth) + " níveis de listas e objetos.", 0);
  if (builder.exceeded() == JsonLimit::values)
    return error("o JSON tem mais de " + std::to_string(kMaxJsonValues) + " valores.", 0);

  // The parser counts the bytes it has taken, the end of the input included: a position past the
  // last byte means the text stopped in the middle of the value (or of a UTF-8 sequence).
  std::size_t position = builder.position();
  if (position > text.size()) return error(at("JSON incompleto", text.size()), 1);
  if (position == 0) position = 1;
  if (builder.complete()) return error(at("conteúdo depois do valor JSON", position), 0);
  if (builder.inString() && breaksUtf8(text, position - 1)) return error(at("UTF-8 inválido", position), 0);
  return error(at("caractere inesperado", position), 0);
}

const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto exact = object.find(std::string(key)); exact != object.end()) {
    found = &*exact;
  } else {
    for (const auto& [name, value] : object.items()) {
      if (equalFold(name, key)) {
        found = &value;
        break;
      }
    }
  }
  if (found == nullptr || found->is_null()) return nullptr;
  return found;
}

Expected<void> readString(const Json& object, std::string_view key, std::string& target, std::string_view subject) {
  const Json* value = findMember(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return wrongType(subject, key, "texto");
  target = value->get_ref<const std::string&>();
  return {};
}

Expected<void> readBool(const Json& object, std::string_view key, bool& target, std::string_view subject) {
  const Json* value = findMember(object, key);
  if (value == nullptr) return {};
  if (!value->is_boolean()) return wrongType(subject, key, "booleano");
  target = value->get<bool>();
  return {};
}

Expected<void> readInt64(const Json& object, std::string_view key, std::int64_t& target, std::string_view subject) {
  const Json* value = findMember(object, key);
  if (value == nullptr) return {};
  // The parser keeps non-negative integers unsigned and turns anything beyond 64 bits, or with a
  // fraction or exponent, into a floating-point number.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    target = value->get<std::int64_t>();
    return {};
  }
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(ErrorKind::invalid,
                  std::string(subject) + ": o campo " + quoted(key) + " passa do limite de um inteiro de 64 bits.");
    target = static_cast<std::int64_t>(n);
    return {};
  }
  return wrongType(subject, key, "número inteiro");
}

Expected<const Json*> readArray(const Json& object, std::string_view key, std::string_view subject) {
  const Json* value = findMember(object, key);
  if (value == nullptr) return nullptr;
  if (!value->is_array()) return wrongType(subject, key, "lista");
  return value;
}

Expected<void> requireObject(const Json& value, std::string_view what, std::string_view subject) {
  if (value.is_null() || value.is_object()) return {};
  return fail(ErrorKind::invalid, std::string(subject) + ": " + std::string(what) + " deveria ser um objeto.");
}

std::string writeJournalJson(const nlohmann::ordered_json& value) {
  std::string plain = value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Outside strings the printer writes only brackets, punctuation, white space, digits and the
  // literals, so each of these bytes stands inside a string and may be swapped for its escape.
  std::string out;
  out.reserve(plain.size() + plain.size() / 8);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
               (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
      out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qn
