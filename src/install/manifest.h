// The package manifest: the one mod release the launcher installs, carried inside the executable,
// and the hashing helpers every integrity check rests on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/platform.h"

namespace qn {

// One file of the mod, in the manifest and in the install journal alike.
struct Entry {
  std::string path;    // relative to the game folder, "/"-separated; also its name in the ZIP archive
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::int64_t size = 0;

  bool operator==(const Entry&) const = default;
};

// The journal path of the one file that is generated rather than copied from the archive.
inline constexpr std::string_view kClientConfigPath = "bin/WitcherOnline/config.xml";

struct Package {
  std::string version;  // the mod release, named in the texts that speak of the archive
  std::string sha256;   // of the whole original ZIP archive
  std::int64_t size = 0;
  std::vector<Entry> files;  // in install order; never re-sorted
  // Earlier releases of the mod (only version and files are read), whose installs this launcher
  // still recognises, verifies, rolls back and upgrades.
  std::vector<Package> previous;
};

// Parses a manifest document. Unknown keys (the document's "source") are ignored; an absent key
// leaves its field empty. Each item of "previous" must be an object with a version other than the
// document's own and every other item's, and files whose paths keep the game-folder path rules,
// are unique without regard to case, with 64 lower-case hexadecimal digits and a size not below 0:
// anything else refuses the whole manifest.
Expected<Package> parsePackage(std::string_view text);

// Parses the embedded manifest into the process-wide package; on failure that package stays as it
// was and the parser's error is returned.
Expected<void> loadPackage();
// The package loadPackage() loaded (empty before it ran).
const Package& loadedPackage();

// Whether the manifest still holds the committed placeholders (an empty digest or a zero size for
// the archive, an empty digest for a file) instead of the release data: such a build cannot install anything.
bool manifestHasPlaceholders(const Package& package);

// Reads the list member key of object into entries (each item an object with path, sha256 and
// size, by the shared member rules). Shared by the manifest and the journal readers.
Expected<void> readEntries(const nlohmann::json& object, std::string_view key, std::vector<Entry>& entries,
                           std::string_view subject);

// What a hash run gives: the digest as 64 lower-case hexadecimal digits and the number of bytes
// read. With an error both describe only the bytes read before it, and the whole is a failure.
struct HashResult {
  std::string digest;
  std::int64_t count = 0;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// The SHA-256 of a stream from its current position to its end, through a 32 KiB buffer; the first
// read error is returned unchanged.
HashResult hashReader(Reader& reader);

}  // namespace qn
