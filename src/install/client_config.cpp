/*
 * Builds the client configuration text from a user name and recognises it later by building it
 * again. generateClientConfig writes the text of clientConfig to a staging file and returns its
 * manifest entry; hashInstalled gives a digest for a file at kClientConfigPath only if
 * generatedConfig accepts its bytes. Writing and recognition share one template, so changing that
 * template or kServerIp makes copies installed earlier stop matching.
 */
#include "install/client_config.h"

#include "platform/sha256.h"

#ifndef QN_SERVER_IP
#error "QN_SERVER_IP must be set by the build (CMake option QUENLOR_SERVER_IP)"
#endif

namespace qn {

const std::string_view kServerIp = QN_SERVER_IP;

namespace {

constexpr std::size_t kMaxUserName = 24;

}  // namespace

bool validUserName(std::string_view user) {
  if (user.empty() || user.size() > kMaxUserName) return false;
  for (char c : user) {
    // Explicit ranges do not depend on the locale. They also leave out "<" and "&", so
    // clientConfig can put an accepted name into the XML without escaping.
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::string clientConfig(std::string_view user) {
  std::string text = "<?xml version=\"1.0\"?>\n<Config>\n\t<Username>";
  text += user;
  text += "</Username>\n\t<ServerIP>";
  text += kServerIp;
  text += "</ServerIP>\n\t<Port>40000</Port>\n</Config>\n";
  return text;
}

bool generatedConfig(std::string_view bytes) {
  constexpr std::string_view kOpen = "<Username>";
  constexpr std::string_view kClose = "</Username>";
  std::size_t start = bytes.find(kOpen);
  if (start == std::string_view::npos) return false;
  start += kOpen.size();
  std::size_t end = bytes.find(kClose, start);
  if (end == std::string_view::npos) return false;
  std::string_view user = bytes.substr(start, end - start);
  // The tags only locate a candidate name. Comparing with the rebuilt text is what refuses one
  // extra space, another port or bytes after the last line.
  return validUserName(user) && bytes == clientConfig(user);
}

Expected<std::string> digestOf(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  auto digest = hash.finish();
  if (!digest) return fail(digest.error());
  return hexDigest(*digest);
}

Expected<Entry> generateClientConfig(const Folder& staging, const std::string& name, const std::string& user) {
  const std::string bytes = clientConfig(user);
  auto file = staging.createFile(name, 0600);
  if (!file) return fail(file.error());
  if (auto written = file->write(bytes); !written) return fail(written.error());
  if (auto closed = file->close(); !closed) return fail(closed.error());
  auto digest = digestOf(bytes);
  if (!digest) return fail(digest.error());
  return Entry{std::string(kClientConfigPath), *digest, static_cast<std::int64_t>(bytes.size())};
}

HashResult hashInstalled(File& file, const Entry& entry) {
  if (entry.path != kClientConfigPath) return hashReader(file);
  // The text grows only with the name, so a name of 24 underscores gives the longest acceptable
  // size.
  const std::size_t longest = clientConfig(std::string(kMaxUserName, '_')).size();
  auto bytes = readWholeFile(file, longest);
  if (!bytes) return HashResult{.error = bytes.error()};
  if (!generatedConfig(*bytes))
    return HashResult{.error = Error(ErrorKind::invalid, "Configuração que o launcher não gerou: " + file.path())};
  auto digest = digestOf(*bytes);
  if (!digest) return HashResult{.error = digest.error()};
  return HashResult{.digest = *digest, .count = static_cast<std::int64_t>(bytes->size())};
}

}  // namespace qn
