/*
 * Parses a ZIP archive and streams single entries out of it, treating each stated number as a
 * claim to check against the archive's real size. Control runs from the end record, found by
 * scanning backwards, to the central directory, read record by record through a buffered cursor,
 * and then to the local header of one chosen entry, behind which its data starts. A reader then
 * copies or inflates that data and compares length and CRC-32 at the end. The name index is built
 * from the same entry list and must be used together with it.
 */
#include "install/zip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

namespace qn {
namespace {

// Record signatures and fixed lengths (PKWARE APPNOTE).
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Lengths of the fixed part of each record; names, extra fields and comments come on top.
constexpr std::uint64_t kEndLength = 22;
constexpr std::uint64_t kZip64EndLength = 56;
constexpr std::uint64_t kZip64LocatorLength = 20;
constexpr std::uint64_t kCentralLength = 46;
constexpr std::uint64_t kLocalLength = 30;
constexpr std::uint64_t kMaxCommentLength = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

// Every read of the archive goes through a buffer of this size.
constexpr std::size_t kBufferSize = 64 * 1024;

// The bytes go through unsigned char because plain char may be signed, and a byte such as 0xFF
// would then set all the upper bits. The bytes 50 4B give 0x4B50.
std::uint16_t le16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
// The high half is widened before the shift; as a promoted int, a half of 0x8000 or more would
// reach the sign bit.
std::uint32_t le32(const char* p) { return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16; }
std::uint64_t le64(const char* p) { return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32; }

std::unexpected<Error> invalid(const std::string& what) { return fail(ErrorKind::invalid, "ZIP inválido: " + what); }

// Fills out from offset; a file that ends first (it shrank, or the caller's bounds were wrong)
// is the error shortText.
Expected<void> readExact(File& file, std::uint64_t offset, std::span<char> out, const std::string& shortText) {
  // readAt may deliver less than asked, so the loop goes on from where it stopped; zero bytes
  // means the end of the file.
  while (!out.empty()) {
    auto got = file.readAt(offset, out);
    if (!got) return fail(got.error());
    if (*got == 0) return invalid(shortText);
    offset += *got;
    out = out.subspan(*got);
  }
  return {};
}

// Sequential reads of one byte range of the archive through a fixed buffer. Callers check
// remaining() before taking, so running short means the file changed under us.
class RangeCursor {
 public:
  // begin must not be greater than end, or the unsigned differences below wrap. findDirectoryEnd
  // has checked both bounds.
  RangeCursor(File& file, std::uint64_t begin, std::uint64_t end)
      : file_(file), next_(begin), end_(end), buffer_(kBufferSize) {}

  // Bytes not yet read from the file plus bytes buffered but not yet taken. With a 100-byte range,
  // taking 46 after a full refill leaves 0 + 54.
  std::uint64_t remaining() const { return (end_ - next_) + (length_ - at_); }

  Expected<void> take(std::span<char> out) {
    while (!out.empty()) {
      // A record may straddle two buffers: what is left of the old one is copied first, then the
      // next is loaded.
      if (at_ == length_) {
        if (auto r = refill(); !r) return r;
      }
      std::size_t n = std::min(out.size(), length_ - at_);
      std::copy_n(buffer_.data() + at_, n, out.data());
      at_ += n;
      out = out.subspan(n);
    }
    return {};
  }

  // The text grows by the bytes that were really read, not by count up front.
  Expected<void> append(std::string& text, std::uint64_t count) {
    while (count > 0) {
      if (at_ == length_) {
        if (auto r = refill(); !r) return r;
      }
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - at_));
      text.append(buffer_.data() + at_, n);
      at_ += n;
      count -= n;
    }
    return {};
  }

  // Nothing is read for the skipped part: what lies beyond the buffer just moves next_, and the
  // drained buffer makes the next take refill from there. count must not exceed remaining(), or
  // next_ passes end_ and the subtraction wraps.
  void skip(std::uint64_t count) {
    std::uint64_t buffered = std::min<std::uint64_t>(count, length_ - at_);
    at_ += static_cast<std::size_t>(buffered);
    next_ += count - buffered;
  }

 private:
  // Overwrites the buffer from its start, so it may run only when at_ has reached length_.
  Expected<void> refill() {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), end_ - next_));
    if (want == 0) return invalid("diretório central além do fim do arquivo.");
    auto got = file_.readAt(next_, std::span<char>(buffer_.data(), want));
    if (!got) return fail(got.error());
    if (*got == 0) return invalid("diretório central além do fim do arquivo.");
    at_ = 0;
    length_ = *got;
    next_ += *got;
    return {};
  }

  File& file_;
  std::uint64_t next_;  // archive offset of the first byte not yet in the buffer
  std::uint64_t end_;
  std::vector<char> buffer_;
  std::size_t at_ = 0;
  std::size_t length_ = 0;
};

// findDirectoryEnd fills this by position, so the order of the fields matters.
struct DirectoryEnd {
  std::uint64_t entries = 0;
  std::uint64_t directorySize = 0;
  std::uint64_t directoryOffset = 0;
  std::uint64_t recordOffset = 0;  // where the (ZIP64) end record starts: the directory ends before it
};

Expected<DirectoryEnd> findDirectoryEnd(File& archive, std::uint64_t size) {
  const std::string notFound = "registro final do diretório central não encontrado.";
  if (size < kEndLength) return invalid(notFound);
  // The end record is the last thing in the file, followed only by its comment of at most 65,535 bytes.
  std::uint64_t tailLength = std::min<std::uint64_t>(size, kEndLength + kMaxCommentLength);
  std::uint64_t tailStart = size - tailLength;
  std::vector<char> tail(static_cast<std::size_t>(tailLength));
  if (auto r = readExact(archive, tailStart, tail, notFound); !r) return fail(r.error());

  std::optional<std::size_t> at;
  // The scan runs backwards from the last index where a whole record fits, down to 0. The test
  // happens before the decrement: a 22-byte tail starts with i = 1 and the body runs once with i =
  // 0.
  for (std::size_t i = tail.size() - kEndLength + 1; i-- > 0;) {
    if (le32(&tail[i]) != kEndSignature) continue;
    // A signature whose comment would run past the end is a chance match inside a comment.
    if (i + kEndLength + le16(&tail[i + 20]) <= tail.size()) {
      at = i;
      break;
    }
  }
  if (!at) return invalid(notFound);
  const char* r = &tail[*at];
  std::uint32_t disk = le16(r + 4), directoryDisk = le16(r + 6);
  std::uint64_t diskEntries = le16(r + 8);
  // The index within the tail becomes an archive offset by adding tailStart.
  DirectoryEnd end{le16(r + 10), le32(r + 12), le32(r + 16), tailStart + *at};

  // Saturated fields mean the real values are in the ZIP64 end record, which the locator just
  // before the end record points to.
  if (end.entries == 0xFFFF || diskEntries == 0xFFFF || end.directorySize == 0xFFFFFFFF ||
      end.directoryOffset == 0xFFFFFFFF) {
    const std::string noLocator = "localizador ZIP64 não encontrado.";
    // Without room for a locator the subtraction below would wrap.
    if (end.recordOffset < kZip64LocatorLength) return invalid(noLocator);
    std::uint64_t locatorOffset = end.recordOffset - kZip64LocatorLength;
    std::array<char, kZip64LocatorLength> locator;
    if (auto x = readExact(archive, locatorOffset, locator, noLocator); !x) return fail(x.error());
    if (le32(locator.data()) != kZip64LocatorSignature) return invalid(noLocator);
    std::uint64_t zip64Offset = le64(locator.data() + 8);
    // zip64Offset is an arbitrary 64-bit number, so it is compared by subtraction; adding the
    // record length to it could overflow.
    if (zip64Offset > locatorOffset || locatorOffset - zip64Offset < kZip64EndLength)
      return invalid("registro final ZIP64 além do fim do arquivo.");
    std::array<char, kZip64EndLength> record;
    if (auto x = readExact(archive, zip64Offset, record, "registro final ZIP64 além do fim do arquivo."); !x)
      return fail(x.error());
    if (le32(record.data()) != kZip64EndSignature) return invalid("registro final ZIP64 sem assinatura.");
    // Once the ZIP64 record is in use it replaces all the values, including those that were not
    // saturated.
    disk = le32(record.data() + 16);
    directoryDisk = le32(record.data() + 20);
    end.entries = le64(record.data() + 32);
    end.directorySize = le64(record.data() + 40);
    end.directoryOffset = le64(record.data() + 48);
    // The directory must now end before the ZIP64 record, which comes earlier than the plain end
    // record.
    end.recordOffset = zip64Offset;
  }

  if (disk != 0 || directoryDisk != 0)
    return invalid("arquivo dividido em várias partes não é suportado.");
  // The offset is tested first so that the subtraction cannot wrap. After this check the sum below
  // is at most size and cannot overflow.
  if (end.directoryOffset > size || end.directorySize > size - end.directoryOffset)
    return invalid("diretório central além do fim do arquivo.");
  if (end.directoryOffset + end.directorySize > end.recordOffset)
    return invalid("diretório central sobreposto ao registro final.");
  // Each entry takes at least 46 bytes, so a 100-byte directory can hold no more than 2. This
  // refuses an absurd count before the reading loop starts.
  if (end.entries > end.directorySize / kCentralLength)
    return invalid("o registro final anuncia " + std::to_string(end.entries) +
                   " entradas, mais do que cabem no diretório central.");
  return end;
}

// Reads the extra field of a central record, taking the ZIP64 values of the saturated fields.
Expected<void> readExtra(RangeCursor& cursor, std::uint64_t length, ZipEntry& entry) {
  // Noted before any value is replaced, because a true ZIP64 value may itself equal 0xFFFFFFFF and
  // must not be taken for a marker.
  bool needUncompressed = entry.uncompressedSize == 0xFFFFFFFF;
  bool needCompressed = entry.compressedSize == 0xFFFFFFFF;
  bool needOffset = entry.localHeaderOffset == 0xFFFFFFFF;
  while (length >= 4) {
    std::array<char, 4> header;
    if (auto r = cursor.take(header); !r) return r;
    length -= 4;
    std::uint16_t id = le16(header.data());
    std::uint64_t fieldLength = le16(header.data() + 2);
    // length is what remains of this record's extra field; a subfield larger than that would eat
    // into the comment or the next record.
    if (fieldLength > length) return invalid("campo extra de " + entry.name + " incompleto.");
    length -= fieldLength;
    if (id != kZip64ExtraId) {
      cursor.skip(fieldLength);
      continue;
    }
    // The ZIP64 field holds eight bytes for each saturated field, in this order, and only those.
    std::array<char, 24> values;
    // At most three values are of use, 24 bytes; anything beyond is skipped so the cursor stays in
    // step with the stated length.
    std::size_t usable = static_cast<std::size_t>(std::min<std::uint64_t>(fieldLength, values.size()));
    if (auto r = cursor.take(std::span<char>(values.data(), usable)); !r) return r;
    cursor.skip(fieldLength - usable);
    std::size_t at = 0;
    for (auto [need, value] : {std::pair{&needUncompressed, &entry.uncompressedSize},
                               std::pair{&needCompressed, &entry.compressedSize},
                               std::pair{&needOffset, &entry.localHeaderOffset}}) {
      if (!*need) continue;
      // at grows only after this check, so it never passes usable. With a 16-byte field and all
      // three values needed, the first two are read at 0 and 8, and the third fails because 16 -
      // 16 is less than 8.
      if (usable - at < 8) return invalid("campo ZIP64 de " + entry.name + " incompleto.");
      *value = le64(values.data() + at);
      at += 8;
      *need = false;
    }
  }
  cursor.skip(length);  // fewer than four bytes: padding some writers leave
  // A saturated field without its ZIP64 value is an error; 0xFFFFFFFF is not accepted as a real
  // size or offset.
  if (needUncompressed || needCompressed || needOffset)
    return invalid("valores ZIP64 de " + entry.name + " ausentes.");
  return {};
}

// zlib's inflate state, ended on every path.
struct Inflater {
  z_stream stream{};
  // Set once inflateInit2 has succeeded, so the destructor does not end a stream that was never
  // set up.
  bool live = false;
  Inflater() = default;
  // A copy would have two destructors ending the same zlib state.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (live) inflateEnd(&stream);
  }
};

// Streams one entry. read limits and accounts for the output, pull fetches it from the archive,
// and finish judges the whole once the end is reached. After that the reader stays in one of two
// final states: done_, which yields 0, or failed_, which repeats its error.
class EntryReader final : public Reader {
 public:
  EntryReader(File& archive, const ZipEntry& entry, std::uint64_t dataOffset)
      : archive_(archive), name_(entry.name), deflated_(entry.method == 8), expectedCrc_(entry.crc32),
        compressed_(entry.compressedSize), uncompressed_(entry.uncompressedSize), dataOffset_(dataOffset) {}

  // Must succeed before the first read of a deflated entry; a stored one needs neither the input
  // buffer nor zlib.
  Expected<void> start() {
    if (!deflated_) return {};
    input_.resize(kBufferSize);
    // Negative window bits: raw DEFLATE data, with no zlib header or trailer, as ZIP stores it.
    if (inflateInit2(&inflater_.stream, -MAX_WBITS) != Z_OK)
      return fail(ErrorKind::other, "Não foi possível iniciar a descompressão de " + name_ + ".");
    inflater_.live = true;
    return {};
  }

  Expected<std::size_t> read(std::span<char> buffer) override {
    // A failure sticks: zlib and the counters may be halfway through a step, so reading does not
    // resume.
    if (failed_) return fail(*failed_);
    // An empty buffer also gives 0, without touching any state, so that 0 does not mark the end of
    // the entry.
    if (done_ || buffer.empty()) return 0;
    std::size_t n = 0;
    std::uint64_t left = uncompressed_ - produced_;
    if (left > 0 && !sourceEnded_) {
      // Never asks for more than the entry still owes: a 4096-byte buffer with 100 bytes left gets
      // at most 100. The cap of 1 << 30 keeps the length within zlib's uInt.
      auto got = pull(buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>({buffer.size(), left, 1u << 30}))));
      if (!got) return stop(got.error());
      n = *got;
      crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buffer.data()), n);
      produced_ += n;
    }
    // Checked as soon as the end is reached, so that even a reader that stops after exactly
    // uncompressedSize bytes never takes a bad entry for a good one.
    if (produced_ == uncompressed_ || sourceEnded_) {
      // An entry of size zero arrives here on its first read without a pull before it. When the
      // check fails, the caller gets the error instead of n, although the last bytes are already
      // in its buffer.
      if (auto f = finish(); !f) return stop(f.error());
      done_ = true;
    }
    return n;
  }

 private:
  std::unexpected<Error> stop(const Error& error) {
    failed_ = error;
    return fail(error);
  }

  std::unexpected<Error> pastEnd() const { return invalid("dados de " + name_ + " além do fim do arquivo."); }

  // Up to out.size() uncompressed bytes; 0 only once the entry's data has ended.
  Expected<std::size_t> pull(std::span<char> out) {
    if (!deflated_) {
      // A stored entry that claims 0 compressed but 10 uncompressed bytes gives want = 0: the
      // source ends at once and finish reports the wrong size.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), compressed_ - consumed_));
      if (want > 0) {
        auto got = archive_.readAt(dataOffset_ + consumed_, out.first(want));
        if (!got) return fail(got.error());
        if (*got == 0) return pastEnd();
        consumed_ += *got;
        want = *got;
      }
      if (consumed_ == compressed_) sourceEnded_ = true;
      return want;
    }
    z_stream& z = inflater_.stream;
    // The output window is set anew on each call, while next_in and avail_in carry over, so input
    // left from the last call is used before more is read.
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    for (;;) {
      // input_ is refilled only when zlib has used it up, since next_in points into it.
      if (z.avail_in == 0 && consumed_ < compressed_) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), compressed_ - consumed_));
        auto got = archive_.readAt(dataOffset_ + consumed_, std::span<char>(input_.data(), want));
        if (!got) return fail(got.error());
        if (*got == 0) return pastEnd();
        consumed_ += *got;
        z.next_in = reinterpret_cast<Bytef*>(input_.data());
        z.avail_in = static_cast<uInt>(*got);
      }
      int rc = inflate(&z, Z_NO_FLUSH);
      std::size_t made = out.size() - z.avail_out;
      if (rc == Z_STREAM_END) {
        sourceEnded_ = true;
        return made;
      }
      // Z_BUF_ERROR means that no progress was possible this time, usually for lack of input; the
      // loop then fetches more or finds that there is none.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return fail(ErrorKind::invalid, "ZIP inválido: dados comprimidos de " + name_ + " corrompidos.");
      // A short result is enough; waiting for a full buffer would gain nothing, as the caller asks
      // again.
      if (made > 0) return made;
      // All input is used, nothing came out and the stream has not ended. Without this check the
      // loop would never finish.
      if (z.avail_in == 0 && consumed_ == compressed_)
        return fail(ErrorKind::invalid, "ZIP inválido: dados comprimidos de " + name_ + " incompletos.");
    }
  }

  Expected<void> finish() {
    const std::string wrongSize = "Tamanho incorreto em " + name_ + ".";
    // Reaching the stated size does not prove that the stream is over, and zlib may still have its
    // end marker to process. Asking for one byte more settles it: 0 means a proper end, 1 means
    // the data is longer than stated.
    if (deflated_ && !sourceEnded_) {
      // uncompressedSize bytes are out; the DEFLATE stream must end right here.
      char probe;
      auto got = pull(std::span<char>(&probe, 1));
      if (!got) return fail(got.error());
      if (*got > 0) return fail(ErrorKind::invalid, wrongSize);
    }
    // Stored data has no end marker, so its two sizes must agree: with 12 compressed and 10
    // uncompressed bytes, reading stops at 10 and 2 are left over.
    if (consumed_ < compressed_ && !deflated_) return fail(ErrorKind::invalid, wrongSize);
    // Catches the opposite case, a source that ended before the stated size.
    if (produced_ != uncompressed_) return fail(ErrorKind::invalid, wrongSize);
    if (crc_ != expectedCrc_) return fail(ErrorKind::invalid, "Soma CRC-32 incorreta em " + name_ + ".");
    return {};
  }

  File& archive_;
  std::string name_;
  bool deflated_;
  std::uint32_t expectedCrc_;
  std::uint64_t compressed_, uncompressed_, dataOffset_;
  std::uint64_t consumed_ = 0;  // compressed bytes read from the archive
  std::uint64_t produced_ = 0;  // uncompressed bytes handed out
  // With a null buffer crc32 returns the starting value for the running checksum.
  uLong crc_ = crc32(0, nullptr, 0);
  bool sourceEnded_ = false;
  bool done_ = false;
  std::optional<Error> failed_;
  std::vector<char> input_;
  Inflater inflater_;
};

}  // namespace

ZipEntryKind zipEntryKind(const ZipEntry& entry) {
  if (!entry.name.empty() && entry.name.back() == '/') return ZipEntryKind::directory;
  // The high byte names the system that made the entry, and it decides how externalAttributes is
  // read: 0x031E gives 3, Unix.
  switch (entry.versionMadeBy >> 8) {
    case 0:   // MS-DOS and OS/2 (FAT)
    case 11:  // NTFS (Info-ZIP's number for it)
    case 14:  // VFAT
      return (entry.externalAttributes & 0x10) ? ZipEntryKind::directory : ZipEntryKind::regular;
    case 3:    // Unix
    case 19: { // OS X (Darwin)
      // The Unix mode sits in the upper 16 bits, its file type in the top four of those.
      // 0xA1FF0000 gives 0xA000, a link; 0x81A40000 gives 0x8000, which falls to the default as a
      // regular file.
      switch ((entry.externalAttributes >> 16) & 0xF000) {
        case 0x4000: return ZipEntryKind::directory;
        case 0x1000:  // FIFO
        case 0x2000:  // character device
        case 0x6000:  // block device
        case 0xA000:  // symbolic link
        case 0xC000:  // socket
          return ZipEntryKind::other;
        default: return ZipEntryKind::regular;
      }
    }
    default: return ZipEntryKind::regular;
  }
}

Expected<std::vector<ZipEntry>> readZipDirectory(File& archive, std::uint64_t size) {
  auto end = findDirectoryEnd(archive, size);
  if (!end) return fail(end.error());
  RangeCursor cursor(archive, end->directoryOffset, end->directoryOffset + end->directorySize);
  std::vector<ZipEntry> entries;  // grows with the records actually read, never from the stated count
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    const std::string where = "entrada " + std::to_string(i + 1) + " do diretório central";
    std::array<char, kCentralLength> h;
    // Checked before each take so that a directory that is too short is reported with the number
    // of the entry.
    if (cursor.remaining() < h.size()) return invalid(where + " passa do fim do diretório.");
    if (auto r = cursor.take(h); !r) return fail(r.error());
    if (le32(h.data()) != kCentralSignature) return invalid(where + " sem assinatura.");
    ZipEntry e;
    e.versionMadeBy = le16(&h[4]);
    e.flags = le16(&h[8]);
    e.method = le16(&h[10]);
    e.crc32 = le32(&h[16]);
    // Sizes and offset may still be the saturated markers here; readExtra replaces them, so it has
    // to run after these lines and after the name, which its messages quote.
    e.compressedSize = le32(&h[20]);
    e.uncompressedSize = le32(&h[24]);
    std::uint64_t nameLength = le16(&h[28]), extraLength = le16(&h[30]), commentLength = le16(&h[32]);
    e.externalAttributes = le32(&h[38]);
    e.localHeaderOffset = le32(&h[42]);
    // This one check covers the name, the extra field and the comment, so the takes and skips
    // below stay within the directory. The sum of three 16-bit lengths cannot overflow 64 bits.
    if (cursor.remaining() < nameLength + extraLength + commentLength)
      return invalid(where + " passa do fim do diretório.");
    if (auto r = cursor.append(e.name, nameLength); !r) return fail(r.error());
    if (auto r = readExtra(cursor, extraLength, e); !r) return fail(r.error());
    cursor.skip(commentLength);
    entries.push_back(std::move(e));
  }
  // Records and stated count must use up the directory exactly; leftover bytes mean that the two
  // disagree.
  if (cursor.remaining() != 0)
    return invalid("sobram dados no diretório central depois das entradas anunciadas.");
  return entries;
}

Expected<std::unique_ptr<Reader>> openZipEntry(File& archive, std::uint64_t size, const ZipEntry& entry) {
  // Bit 0 of the flags marks an encrypted entry, whose bytes could not be inflated or checked as
  // they are.
  if (entry.flags & 0x1)
    return fail(ErrorKind::invalid, "Entrada protegida por senha não suportada em " + entry.name + ".");
  if (entry.method != 0 && entry.method != 8)
    return fail(ErrorKind::invalid, "Método de compressão não suportado em " + entry.name + ".");
  const std::string headerPastEnd = "cabeçalho local de " + entry.name + " além do fim do arquivo.";
  if (entry.localHeaderOffset > size || size - entry.localHeaderOffset < kLocalLength) return invalid(headerPastEnd);
  std::array<char, kLocalLength> h;
  if (auto r = readExact(archive, entry.localHeaderOffset, h, headerPastEnd); !r) return fail(r.error());
  if (le32(h.data()) != kLocalSignature) return invalid("cabeçalho local de " + entry.name + " sem assinatura.");
  // The local name and extra field are only skipped: the central record is the authority.
  std::uint64_t dataOffset = entry.localHeaderOffset + kLocalLength + le16(&h[26]) + le16(&h[28]);
  // The lengths come from the local header because its extra field may differ from the central
  // one. A header at 1000 with an 11-byte name and 28 extra bytes puts the data at 1000 + 30 + 11
  // + 28 = 1069.
  if (dataOffset > size || entry.compressedSize > size - dataOffset)
    return invalid("dados de " + entry.name + " além do fim do arquivo.");
  auto reader = std::make_unique<EntryReader>(archive, entry, dataOffset);
  if (auto r = reader->start(); !r) return fail(r.error());
  return std::unique_ptr<Reader>(std::move(reader));
}

Expected<std::map<std::string, std::size_t>> zipFileIndex(const std::vector<ZipEntry>& entries) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Links and devices stay in the index: they count as duplicates too, and zipFile refuses them
    // by kind.
    if (zipEntryKind(entries[i]) == ZipEntryKind::directory) continue;
    // emplace does not replace an existing name; its false result reveals the duplicate.
    if (!index.emplace(entries[i].name, i).second) return fail(ErrorKind::other, "Entrada duplicada");
  }
  return index;
}

Expected<const ZipEntry*> zipFile(const std::vector<ZipEntry>& entries,
                                  const std::map<std::string, std::size_t>& index, const std::string& path) {
  auto found = index.find(path);
  if (found == index.end() || zipEntryKind(entries[found->second]) != ZipEntryKind::regular)
    return fail(ErrorKind::other, "Entrada ausente/inválida: " + path);
  // Points into the caller's vector, so it is valid only while that vector lives and is not
  // reallocated.
  return &entries[found->second];
}

}  // namespace qn
