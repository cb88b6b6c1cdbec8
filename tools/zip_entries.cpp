// qn-zip-entries ARCHIVE PATH...: for each listed path, in order, one line "<sha256> <size>" with
// the digest and length of that entry's uncompressed bytes, read by the launcher's own ZIP reader
// and entry lookup exactly as an install reads them. tools/write_manifest.py writes manifests
// through it, so an archive the launcher would refuse never gets a manifest.
// qn-zip-entries --list ARCHIVE: the name of every entry that is not a folder, one a line, in the
// order of the archive's directory (tools/release prepare makes the manifest's list from it).
//
// Exit status 0 with every line written; 1 with the launcher's reason on standard error (UTF-8)
// when it refuses the archive; 2 for a wrong command line.
#include <cstdio>
#include <string>
#include <vector>

#include "install/manifest.h"
#include "install/zip.h"
#include "platform/platform.h"

namespace {

int refuse(const std::string& reason) {
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool list = argc == 3 && std::string(argv[1]) == "--list";
  if (argc < 3) {
    std::fprintf(stderr, "usage: qn-zip-entries ARCHIVE PATH... | qn-zip-entries --list ARCHIVE\n");
    return 2;
  }
  auto archive = qn::File::open(argv[list ? 2 : 1], qn::File::Mode::read);
  if (!archive) return refuse(archive.error().text());
  auto info = archive->describe();
  if (!info) return refuse(info.error().text());
  if (!info->regular) return refuse("O arquivo não corresponde ao tamanho do ZIP original 4.2.");
  const auto size = static_cast<std::uint64_t>(info->size);
  auto entries = qn::readZipDirectory(*archive, size);
  if (!entries) return refuse(entries.error().text());
  auto index = qn::zipFileIndex(*entries);
  if (!index) return refuse(index.error().text());

  std::vector<std::string> lines;
  if (list) {
    for (const qn::ZipEntry& entry : *entries) {
      if (qn::zipEntryKind(entry) == qn::ZipEntryKind::directory) continue;
      // One name a line: a name holding a line break could pass for two.
      if (entry.name.find_first_of("\r\n") != std::string::npos) return refuse("Entrada ausente/inválida: " + entry.name);
      lines.push_back(entry.name + "\n");
    }
  }
  for (int i = list ? argc : 2; i < argc; ++i) {
    const std::string path = argv[i];
    auto entry = qn::zipFile(*entries, *index, path);
    if (!entry) return refuse(entry.error().text());
    auto stream = qn::openZipEntry(*archive, size, **entry);
    if (!stream) return refuse(stream.error().text());
    // Read to the end, where the reader checks the entry's length and CRC-32.
    qn::HashResult hash = qn::hashReader(**stream);
    if (!hash.ok()) return refuse("Arquivo interno inválido: " + path + " (" + hash.error->text() + ")");
    lines.push_back(hash.digest + " " + std::to_string(hash.count) + "\n");
  }
  // Nothing is written before every entry was read: a refusal leaves no partial list.
  for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
