/*
 * Reads ZIP archives in two steps: the directory is turned into a list of entries, then one entry
 * is opened and its bytes are pulled until a read gives zero or an error. Both steps take the same
 * open file and its size, and the second needs an entry that the first produced for that archive.
 * A fault can thus surface while listing, opening or reading, and the expected messages are
 * compared word for word. The classification of entries is also tested apart, on entries filled in
 * by hand. The whole-archive test runs only when the environment names its inputs.
 */
#include "install/zip.h"
#include "install/zip_fixtures.h"
#include "platform/test_folder.h"

#include <gtest/gtest.h>

#include "install/manifest.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace qn {
namespace {

// Everything a reader yields, or its first error; stops with an error past limit bytes so a
// reader that never ends cannot hang the test.
Expected<std::string> readAll(Reader& reader, std::size_t bufferSize = 4096, std::size_t limit = 1 << 20) {
  std::string out;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    auto got = reader.read(buffer);
    if (!got) return fail(got.error());
    // Zero bytes is the only sign of a clean end, so bufferSize must be above zero. With the
    // default 4096, the 6092 bytes of textLines(200) need at least two reads.
    if (*got == 0) return out;
    out.append(buffer.data(), *got);
    // Tested after the append, so exactly limit bytes still pass and out can exceed the limit by
    // at most one buffer before the loop stops.
    if (out.size() > limit) return fail(Error("leitura sem fim"));
  }
}

// Gives the first entry whose name matches byte for byte, or null. The pointer goes into the
// caller's vector, so it is valid only while that vector lives and is not resized.
const ZipEntry* findEntry(const std::vector<ZipEntry>& entries, std::string_view name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

// Errors from opening and from reading come back the same way, so a caller that must tell them
// apart, or count the bytes before a failure, has to drive the reader itself.
Expected<std::string> entryContent(Archive& archive, const ZipEntry& entry, std::size_t bufferSize = 4096) {
  auto reader = openZipEntry(archive.file, archive.size, entry);
  if (!reader) return fail(reader.error());
  return readAll(**reader, bufferSize);
}

TEST(ZipEntryKind, TheNameFirstThenTheWritersSystem) {
  // The high byte names the system that wrote the entry and the low byte is the same 0x14 in all
  // of them, so only the system varies. For Unix-like systems the file mode sits in the upper 16
  // bits of the attributes: 0100644 shifted by 16 is 0x81A40000. The DOS bits sit in the low byte,
  // where 0x30 still contains the directory bit 0x10.
  constexpr std::uint16_t dos = 0x0014, unix = 0x0314, ntfs = 0x0B14, vfat = 0x0E14, mac = 0x1314;
  struct Case {
    const char* name;
    std::uint16_t madeBy;
    std::uint32_t attributes;
    ZipEntryKind kind;
  } cases[] = {
      {"a/", unix, 0100644u << 16, ZipEntryKind::directory},  // a trailing "/" wins over the header
      {"a/", unix, 0120777u << 16, ZipEntryKind::directory},
      {"a/", 0x0714, 0, ZipEntryKind::directory},
      {"a", dos, 0x10, ZipEntryKind::directory},
      {"a", dos, 0x30, ZipEntryKind::directory},
      {"a", dos, 0x20, ZipEntryKind::regular},
      {"a", dos, 0, ZipEntryKind::regular},
      {"a", ntfs, 0x10, ZipEntryKind::directory},
      {"a", vfat, 0x10, ZipEntryKind::directory},
      {"a", unix, 040755u << 16, ZipEntryKind::directory},
      {"a", mac, 040755u << 16, ZipEntryKind::directory},
      {"a", unix, 0100644u << 16, ZipEntryKind::regular},
      {"a", unix, (0100644u << 16) | 0x10, ZipEntryKind::regular},  // the Unix type decides, not the DOS bit
      {"a", unix, 0, ZipEntryKind::regular},
      {"a", unix, 0644u << 16, ZipEntryKind::regular},
      {"a", unix, 0120777u << 16, ZipEntryKind::other},  // symbolic link
      {"a", mac, 0120777u << 16, ZipEntryKind::other},
      {"a", unix, 010644u << 16, ZipEntryKind::other},   // FIFO
      {"a", unix, 020644u << 16, ZipEntryKind::other},   // character device
      {"a", unix, 060644u << 16, ZipEntryKind::other},   // block device
      {"a", unix, 0140644u << 16, ZipEntryKind::other},  // socket
      {"a", unix, 0170000u << 16, ZipEntryKind::regular},  // no such type
      {"a", 0x0714, 0x10, ZipEntryKind::regular},  // other systems: the DOS bit means nothing
      {"a", 0x0A14, 040755u << 16 | 0x10, ZipEntryKind::regular},
  };
  for (const auto& c : cases) {
    ZipEntry e;
    e.name = c.name;
    e.versionMadeBy = c.madeBy;
    e.externalAttributes = c.attributes;
    // std::hex stays in force for the rest of the message, so the attributes are printed in
    // hexadecimal as well.
    EXPECT_EQ(zipEntryKind(e), c.kind) << c.name << " made by " << std::hex << c.madeBy << " attributes "
                                       << c.attributes;
  }
}

// One entry as the archive must list it. A directory's content stays empty and still serves to
// check that its size is zero; a symbolic link's content is the path it points to.
struct Expect {
  const char* name;
  ZipEntryKind kind;
  // 0 is stored, 8 is deflated.
  std::uint16_t method;
  std::string content;
};

// Entries are compared by position, so the order of the list matters. A failed ASSERT leaves only
// this function, not the test that called it.
void expectArchive(const char* fixture, const std::vector<Expect>& expected) {
  SCOPED_TRACE(fixture);
  auto archive = openArchive(fixturePath(fixture));
  // openArchive records a failure without stopping and returns an empty Archive, so the stop has
  // to happen here.
  ASSERT_TRUE(archive.file.isOpen());
  auto entries = readZipDirectory(archive.file, archive.size);
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  // Must be fatal: the loop below indexes entries by the expected count and would run past the end
  // of a shorter list.
  ASSERT_EQ(entries->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ZipEntry& e = (*entries)[i];
    const Expect& x = expected[i];
    EXPECT_EQ(e.name, x.name);
    EXPECT_EQ(zipEntryKind(e), x.kind) << x.name;
    EXPECT_EQ(e.method, x.method) << x.name;
    EXPECT_EQ(e.uncompressedSize, x.content.size()) << x.name;
    // A 32-bit field left at its ZIP64 marker 0xFFFFFFFF would fail here or in the size check
    // above, because the fixtures are far smaller than that.
    EXPECT_LT(e.localHeaderOffset, archive.size) << x.name;
    // Only directories are skipped. Links and FIFOs are classed as other but are still opened and
    // read, which is how a link's target gets compared.
    if (x.kind == ZipEntryKind::directory) continue;
    auto content = entryContent(archive, e);
    ASSERT_TRUE(content.has_value()) << x.name << ": " << content.error().text();
    EXPECT_EQ(*content, x.content) << x.name;
  }
}

// The escapes in the link's name can be followed directly by the letter o because it is not a
// hexadecimal digit; a letter from a to f there would be absorbed into the last escape.
TEST(ZipRealWriters, InfoZipArchiveWithDirectoryStoredDeflatedEmptyAndLinkEntries) {
  // The link's name is UTF-8 ("ç", "ã") and is kept byte for byte.
  expectArchive("infozip.zip", {
                                   {"pasta/", ZipEntryKind::directory, 0, ""},
                                   {"pasta/texto.txt", ZipEntryKind::regular, 8, textLines(200)},
                                   {"pasta/dados.bin", ZipEntryKind::regular, 0, patternBytes(2048)},
                                   {"pasta/vazio.txt", ZipEntryKind::regular, 0, ""},
                                   {"pasta/liga\xc3\xa7\xc3\xa3o", ZipEntryKind::other, 0, "texto.txt"},
                               });
}

// The expected values equal the first three of infozip.zip: callers must see the resolved sizes
// and offsets, with no trace of the ZIP64 form.
TEST(ZipRealWriters, InfoZipZip64ArchiveWithSaturatedFieldsAndZip64EndRecord) {
  // zip -fz puts the sizes in ZIP64 extra fields and the directory offset in the ZIP64 end record.
  expectArchive("infozip-zip64.zip", {
                                         {"pasta/", ZipEntryKind::directory, 0, ""},
                                         {"pasta/texto.txt", ZipEntryKind::regular, 8, textLines(200)},
                                         {"pasta/dados.bin", ZipEntryKind::regular, 0, patternBytes(2048)},
                                     });
}

// PASTA-SEM-BARRA has no trailing slash, so only its attribute bit makes it a directory, while
// unix/sem-tipo must fall back to a regular file.
TEST(ZipRealWriters, PythonZipfileArchiveWithMsDosAndUnixEntries) {
  expectArchive("python.zip", {
                                  {"DOS/", ZipEntryKind::directory, 0, ""},
                                  {"DOS/LEIAME.TXT", ZipEntryKind::regular, 8, textLines(50)},
                                  {"PASTA-SEM-BARRA", ZipEntryKind::directory, 0, ""},  // MS-DOS bit 0x10
                                  {"unix/script.sh", ZipEntryKind::regular, 0, patternBytes(300)},
                                  {"unix/fifo", ZipEntryKind::other, 0, ""},
                                  {"unix/sem-tipo", ZipEntryKind::regular, 8, textLines(3)},
                              });
}

// The comment lies at the very end of the file, so a search going backwards meets the decoy before
// the true record and must not settle for it.
TEST(ZipRealWriters, EndRecordFoundPastADecoySignatureInTheComment) {
  expectArchive("comment-decoy.zip", {
                                         {"texto.txt", ZipEntryKind::regular, 8, textLines(200)},
                                         {"dados.bin", ZipEntryKind::regular, 0, patternBytes(2048)},
                                     });
}

TEST(ZipDirectory, PositionedReadsLeaveTheSequentialPositionAlone) {
  auto archive = openArchive(fixturePath("base.zip"));
  ASSERT_TRUE(archive.file.isOpen());
  char head[4];
  // Moves the sequential position to 4, the value that everything up to the next sequential read
  // must leave untouched. An error becomes 0 and fails the comparison.
  ASSERT_EQ(archive.file.read(head).value_or(0), 4u);
  auto entries = readZipDirectory(archive.file, archive.size);
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  for (const auto& e : *entries) ASSERT_TRUE(entryContent(archive, e).has_value()) << e.name;
  // The next sequential bytes are the local header's version field, right after its signature.
  char next[2];
  ASSERT_EQ(archive.file.read(next).value_or(0), 2u);
  EXPECT_EQ(std::string_view(head, 4), std::string_view("PK\x03\x04", 4));
  // The length is given because the literal holds a zero byte, which would otherwise cut the view
  // to one character. The field is little-endian, so these bytes are 0x0014.
  EXPECT_EQ(std::string_view(next, 2), std::string_view("\x14\x00", 2));
}

// Builds archives with comments of a chosen length out of base.zip. This works because an end
// record without a comment finishes with its two-byte comment length, so those are the last bytes
// of the file.
class ZipComment : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running on a missing folder or an unusable base.
  void SetUp() override {
    folder_ = testFolder("qn-zip-");
    ASSERT_FALSE(folder_.path().empty());
    auto base = readWholeFile(fixturePath("base.zip"));
    ASSERT_TRUE(base.has_value()) << base.error().text();
    base_ = *base;
    ASSERT_EQ(base_.substr(base_.size() - 2), std::string(2, '\0'));  // no comment yet
  }
  // base.zip with its comment length set to commentLength, that many bytes after it, and trailing more.
  std::string write(std::uint16_t commentLength, std::size_t trailing) {
    std::string data = base_;
    // The length is little-endian, low byte first: 0x0102 would be written as 02 01.
    data[data.size() - 2] = static_cast<char>(commentLength & 0xFF);
    data[data.size() - 1] = static_cast<char>(commentLength >> 8);
    // The sum is done in std::size_t, so 0xFFFF + 1 gives 65536 and does not wrap to 0. The filler
    // letter cannot form a record signature, which leaves the true end record as the only
    // candidate.
    data.append(commentLength + trailing, 'c');
    std::string path = joinPath({folder_.path(), "comentario.zip"});
    // The name is the same on every call, so a later call replaces the earlier archive; truncating
    // keeps old bytes from remaining at its end.
    auto f = File::open(path, File::Mode::createTruncate);
    EXPECT_TRUE(f.has_value());
    if (f) {
      EXPECT_TRUE(f->write(data).has_value());
    }
    return path;
  }
  TempFolder folder_;
  // Kept unmodified, since write changes a copy and each archive must start from the form without
  // a comment.
  std::string base_;
};

TEST_F(ZipComment, TheLongestCommentIsSearchedThroughButNotOneByteMore) {
  {
    // Each case has its own block so that this archive is destroyed before the next write opens
    // the same path. The end record is 22 bytes long, so here it starts 65557 bytes before the end
    // of the file, the farthest a 16-bit comment length allows.
    auto archive = openArchive(write(0xFFFF, 0));
    auto entries = readZipDirectory(archive.file, archive.size);
    ASSERT_TRUE(entries.has_value()) << entries.error().text();
    ASSERT_EQ(entries->size(), 2u);
    // Reading an entry shows that the offsets still hold: the comment was added after all the data
    // they point to.
    auto content = entryContent(archive, (*entries)[1]);
    ASSERT_TRUE(content.has_value()) << content.error().text();
    EXPECT_EQ(*content, patternBytes(2048));
  }
  {
    // One byte beyond the declared comment puts the record 65558 bytes from the end, so it must be
    // reported as not found.
    auto archive = openArchive(write(0xFFFF, 1));
    auto entries = readZipDirectory(archive.file, archive.size);
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().text(), "ZIP inválido: registro final do diretório central não encontrado.");
  }
}

// Entry numbers in the messages count from 1, and the announced count of 3 exceeds the two entries
// of base.zip. Rewording a message in the ZIP code means changing it here too.
TEST(ZipBroken, EachFaultGivesItsOwnError) {
  struct Case {
    const char* fixture;
    const char* entry;  // empty: the directory itself must be refused
    const char* error;
  } cases[] = {
      {"not-a-zip.zip", "", "ZIP inválido: registro final do diretório central não encontrado."},
      {"truncated-central.zip", "", "ZIP inválido: registro final do diretório central não encontrado."},
      {"central-offset-past-end.zip", "", "ZIP inválido: diretório central além do fim do arquivo."},
      {"central-size-overlaps-end.zip", "", "ZIP inválido: diretório central sobreposto ao registro final."},
      {"central-size-short.zip", "", "ZIP inválido: entrada 2 do diretório central passa do fim do diretório."},
      {"count-too-big.zip", "",
       "ZIP inválido: o registro final anuncia 3 entradas, mais do que cabem no diretório central."},
      {"count-too-small.zip", "", "ZIP inválido: sobram dados no diretório central depois das entradas anunciadas."},
      {"zip64-locator-missing.zip", "", "ZIP inválido: localizador ZIP64 não encontrado."},
      {"zip64-values-missing.zip", "", "ZIP inválido: valores ZIP64 de dados.bin ausentes."},
      {"local-offset-past-end.zip", "texto.txt", "ZIP inválido: cabeçalho local de texto.txt além do fim do arquivo."},
      {"local-offset-off-by-one.zip", "texto.txt", "ZIP inválido: cabeçalho local de texto.txt sem assinatura."},
      {"compressed-dados-past-end.zip", "dados.bin", "ZIP inválido: dados de dados.bin além do fim do arquivo."},
      {"compressed-texto-short.zip", "texto.txt", "ZIP inválido: dados comprimidos de texto.txt incompletos."},
      {"deflate-corrupt.zip", "texto.txt", "ZIP inválido: dados comprimidos de texto.txt corrompidos."},
      {"crc-dados-byte.zip", "dados.bin", "Soma CRC-32 incorreta em dados.bin."},
      {"crc-dados-header.zip", "dados.bin", "Soma CRC-32 incorreta em dados.bin."},
      {"crc-texto-header.zip", "texto.txt", "Soma CRC-32 incorreta em texto.txt."},
      {"size-texto-bigger.zip", "texto.txt", "Tamanho incorreto em texto.txt."},
      {"size-texto-smaller.zip", "texto.txt", "Tamanho incorreto em texto.txt."},
      {"size-texto-half.zip", "texto.txt", "Tamanho incorreto em texto.txt."},
      {"size-dados-smaller.zip", "dados.bin", "Tamanho incorreto em dados.bin."},
      {"bzip2.zip", "texto.txt", "Método de compressão não suportado em texto.txt."},
      {"encrypted.zip", "pasta/texto.txt", "Entrada protegida por senha não suportada em pasta/texto.txt."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto archive = openArchive(fixturePath(c.fixture));
    ASSERT_TRUE(archive.file.isOpen());
    auto entries = readZipDirectory(archive.file, archive.size);
    // With no entry named, the fault must already stop the directory from being read. Otherwise
    // the directory must read without error and the fault has to appear when the entry is opened
    // or read.
    if (*c.entry == '\0') {
      ASSERT_FALSE(entries.has_value());
      EXPECT_EQ(entries.error().text(), c.error);
      EXPECT_EQ(entries.error().kind(), ErrorKind::invalid);
      continue;
    }
    ASSERT_TRUE(entries.has_value()) << entries.error().text();
    const ZipEntry* entry = findEntry(*entries, c.entry);
    ASSERT_NE(entry, nullptr);
    auto reader = openZipEntry(archive.file, archive.size, *entry);
    std::optional<Error> error;
    // The loop below is written out instead of calling readAll, which drops the bytes it collected
    // when it returns an error; their number is needed for the last check.
    std::uint64_t delivered = 0;
    if (!reader) {
      error = reader.error();
    } else {
      std::vector<char> buffer(4096);
      for (;;) {
        auto got = (*reader)->read(buffer);
        if (!got) {
          error = got.error();
          break;
        }
        // A clean end leaves error empty, which the assertion after the loop turns into a failure.
        if (*got == 0) break;
        delivered += *got;
      }
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->text(), c.error);
    EXPECT_EQ(error->kind(), ErrorKind::invalid);
    // Even when the real data is longer than the directory declares, the surplus must not reach
    // the caller before the error does.
    EXPECT_LE(delivered, entry->uncompressedSize);
  }
}

// A reader that takes exactly the entry's size and then asks once more must get the error on
// that read at the latest, never a clean end; the good archive ends cleanly in the same pattern.
TEST(ZipEndCheck, AWrongCrcFailsNoLaterThanTheReadAfterTheLastByte) {
  struct Case {
    const char* fixture;
    const char* entry;
    // The true content, for the faulty archives as well.
    std::string content;
  } cases[] = {
      {"crc-texto-header.zip", "texto.txt", textLines(200)},
      {"crc-dados-header.zip", "dados.bin", patternBytes(2048)},
      {"base.zip", "texto.txt", textLines(200)},
      {"base.zip", "dados.bin", patternBytes(2048)},
  };
  for (const auto& c : cases) {
    // The sizes cover a buffer that fits the content exactly, single bytes, a size that leaves a
    // short last read (2048 is 292 times 7 plus 4) and one larger than the content. The explicit
    // std::size_t gives all elements the one type the braced list needs.
    for (std::size_t bufferSize : {c.content.size(), std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
      SCOPED_TRACE(std::string(c.fixture) + " " + c.entry + " buffer " + std::to_string(bufferSize));
      // Compared as a string_view because == on two char pointers would compare addresses.
      const bool good = std::string_view(c.fixture) == "base.zip";
      auto archive = openArchive(fixturePath(c.fixture));
      auto entries = readZipDirectory(archive.file, archive.size);
      ASSERT_TRUE(entries.has_value()) << entries.error().text();
      const ZipEntry* entry = findEntry(*entries, c.entry);
      ASSERT_NE(entry, nullptr);
      auto reader = openZipEntry(archive.file, archive.size, *entry);
      ASSERT_TRUE(reader.has_value()) << reader.error().text();

      std::string got;
      std::vector<char> buffer(bufferSize);
      std::optional<Error> error;
      // Stops as soon as the full size has arrived, without asking for the end, so that the read
      // after the loop is the first one past the last byte.
      while (got.size() < c.content.size()) {
        auto n = (*reader)->read(buffer);
        if (!n) {
          error = n.error();
          break;
        }
        // Besides catching an early end, this keeps a reader that repeats zero from looping here
        // forever.
        ASSERT_GT(*n, 0u) << "ended early after " << got.size() << " bytes";
        got.append(buffer.data(), *n);
      }
      // substr stops at the end of the content, so surplus bytes in got also make the comparison
      // fail.
      EXPECT_EQ(got, c.content.substr(0, got.size()));  // whatever came out is the true bytes
      auto after = (*reader)->read(buffer);
      if (good) {
        EXPECT_FALSE(error.has_value());
        EXPECT_EQ(got, c.content);
        ASSERT_TRUE(after.has_value()) << after.error().text();
        EXPECT_EQ(*after, 0u);
      } else {
        // Both moments are allowed: the error may replace the data of a read inside the loop, or
        // come only from the extra read once all bytes were delivered.
        if (!error) {
          ASSERT_FALSE(after.has_value()) << "a wrong CRC-32 ended cleanly";
          error = after.error();
        } else {
          EXPECT_FALSE(after.has_value()) << "a failed reader must keep failing";
        }
        EXPECT_EQ(error->text(), std::string("Soma CRC-32 incorreta em ") + c.entry + ".");
      }
    }
  }
}

// A whole archive checked against its manifest: set QN_TEST_ARCHIVE and QN_TEST_MANIFEST to the
// output of tools/make_test_archive.py and tools/write_manifest.py (any --size), or to the real
// 4.2 archive and the release manifest. Every listed entry is streamed through the reader and
// must give the manifest's size and SHA-256.
TEST(ZipWholeArchive, EveryListedEntryGivesTheManifestsDigest) {
  auto archivePath = environment("QN_TEST_ARCHIVE");
  auto manifestPath = environment("QN_TEST_MANIFEST");
  // Both variables are needed; with either one missing the test counts as skipped, not passed.
  if (!archivePath || !manifestPath) GTEST_SKIP() << "QN_TEST_ARCHIVE and QN_TEST_MANIFEST not set";
  auto text = readWholeFile(*manifestPath);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  auto package = parsePackage(*text);
  ASSERT_TRUE(package.has_value()) << package.error().text();
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(package->files.empty());

  auto archive = openArchive(*archivePath);
  ASSERT_TRUE(archive.file.isOpen());
  EXPECT_EQ(archive.size, static_cast<std::uint64_t>(package->size));
  auto entries = readZipDirectory(archive.file, archive.size);
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  // Goes from the manifest to the archive only: an archive entry that the manifest does not list
  // is not noticed here.
  for (const Entry& listed : package->files) {
    SCOPED_TRACE(listed.path);
    const ZipEntry* entry = nullptr;
    // findEntry would not do, as it ignores the kind. There is no break, so among regular entries
    // with the same name the last one is used.
    for (const auto& e : *entries)
      if (e.name == listed.path && zipEntryKind(e) == ZipEntryKind::regular) entry = &e;
    ASSERT_NE(entry, nullptr);
    auto reader = openZipEntry(archive.file, archive.size, *entry);
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    HashResult hashed = hashReader(**reader);
    ASSERT_TRUE(hashed.ok()) << hashed.error->text();
    // Count and digest are checked separately, so a failure shows whether the length or only the
    // bytes differ.
    EXPECT_EQ(hashed.count, listed.size);
    EXPECT_EQ(hashed.digest, listed.sha256);
  }
}

}  // namespace
}  // namespace qn
