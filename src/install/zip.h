// Reading the mod's ZIP archive: its central directory and the uncompressed bytes of one entry.
// Everything goes through positioned reads of the open archive, so the sequential position (used
// for hashing the whole archive) is never disturbed, and through fixed buffers: no entry and no
// directory is ever held whole, and no allocation is sized from a number the archive states.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/platform.h"

namespace qn {

// One central-directory record, with ZIP64 values already applied.
struct ZipEntry {
  std::string name;  // raw bytes as stored; never re-encoded
  std::uint16_t versionMadeBy = 0;
  std::uint32_t externalAttributes = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localHeaderOffset = 0;
};

enum class ZipEntryKind { directory, regular, other };

// What an entry is: a name ending in "/" is a directory; otherwise the writer's system decides
// (MS-DOS attribute bit 0x10, or the Unix file type in the high half of the attributes).
ZipEntryKind zipEntryKind(const ZipEntry& entry);

// Every central-directory record of the archive, in directory order; size is the archive's length.
// Errors are kind invalid and start "ZIP inválido: ".
Expected<std::vector<ZipEntry>> readZipDirectory(File& archive, std::uint64_t size);

// A stream of the entry's uncompressed bytes (stored or DEFLATE). It never yields more than
// uncompressedSize bytes, and the read that reaches the end of the entry fails instead when the
// length or the CRC-32 is wrong. archive must outlive the reader.
Expected<std::unique_ptr<Reader>> openZipEntry(File& archive, std::uint64_t size, const ZipEntry& entry);

// Every entry that is not a folder, by its exact name (case and separators count): its index in
// entries. Two such entries with one name give "Entrada duplicada" (kind other).
Expected<std::map<std::string, std::size_t>> zipFileIndex(const std::vector<ZipEntry>& entries);

// The entry named path when it is a regular file; absent, a link or a device gives
// "Entrada ausente/inválida: <path>" (kind other). index is zipFileIndex(entries).
Expected<const ZipEntry*> zipFile(const std::vector<ZipEntry>& entries,
                                  const std::map<std::string, std::size_t>& index, const std::string& path);

}  // namespace qn
