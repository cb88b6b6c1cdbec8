// The install journal: the record of exactly which files the launcher has put into a game folder,
// kept as installed.json in the configuration folder and replaced atomically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "install/manifest.h"
#include "platform/error.h"

namespace qn {

// Status words stored in the journal; "not-installed" is only ever reported, never stored.
inline constexpr std::string_view kStatusInstalling = "installing";
inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusRollbackPartial = "rollback-partial";
inline constexpr std::string_view kStatusNotInstalled = "not-installed";

struct Record {
  std::string game;    // the game folder the install wrote into
  std::string status;  // a status word
  std::vector<Entry> files;
  // The release of the mod the journal answers for (key "version"), and the version of the
  // launcher that wrote it (key "launcher"); both empty in a journal of a launcher before them.
  std::string version;
  std::string launcher;
};

// The journal's path inside the configuration folder.
std::string journalPath(const std::string& configFolder);

// The journal's bytes for a record: two-space indentation, keys game, status, version and launcher
// (only when version is set), files (and path, sha256, size in each entry), "<", ">", "&", U+2028
// and U+2029 escaped, no final line feed.
std::string formatRecord(const Record& record);
// Parses a journal's text by the shared member rules; the subject starts every error's text. A
// journal that lists one path twice (compared under simple case folding) is invalid.
Expected<Record> parseRecord(std::string_view text, std::string_view subject);

// Replaces the journal in configFolder (created with its parents when missing) by a record of the
// values, launcher this program's own version when version is given (a journal without version is
// one as launchers before the field wrote it): written to a fresh journal-*.tmp, flushed, renamed over installed.json, the rename
// flushed, then closed, so a reader sees the old journal or the new one, never a part, and the new
// one is on disk when this returns. Every failure is returned unchanged; one before the rename
// leaves the previous journal as it was, one after it (its flush, the close) the new one in place.
Expected<void> writeRecord(const std::string& configFolder, const std::string& game, const std::string& status,
                           const std::vector<Entry>& files, std::string_view version = {});
// Whether a journal entry is one of the package's files, and so may be hashed or deleted: its path
// is one of the package's paths with the same SHA-256 and size, or it is the generated
// bin/WitcherOnline/config.xml (whose digest and size depend on the user name), by path alone.
bool packageEntry(const Package& package, const Entry& entry);

// Reads the journal in configFolder. A file that cannot be read gives the platform's error
// unchanged (kind notExist when there is no journal, also when its folders are absent, for the
// journal's path); one that does not parse, the parser's.
Expected<Record> readRecord(const std::string& configFolder);
// Whether configFolder holds a journal, of whatever content or kind: false when it or the folder
// is absent.
Expected<bool> recordExists(const std::string& configFolder);
// Removes the temporary journals (journal-<digits>.tmp) that a writeRecord killed before its rename
// left in configFolder. Each is removed by its name through the folder's handle: a link of such a
// name is removed itself, never its target, and a folder of such a name stays; what cannot be
// removed stays, without an error. Called while the operation lock is held, so no other run of this
// user is writing a journal.
void removeStaleJournals(const std::string& configFolder);
// Deletes the journal in configFolder (kind notExist when there is none).
//
// The four reach the journal through a handle on configFolder, never through a link at its own
// name or at its parent's (kind link), so that a run with administrator rights writes and deletes
// only in the launcher's own folder.
Expected<void> deleteRecord(const std::string& configFolder);

}  // namespace qn
