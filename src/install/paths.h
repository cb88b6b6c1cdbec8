// Path safety: every file the system touches in a game folder is named by a manifest or journal
// path and checked here first.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/platform.h"

namespace qn {

// Whether relative is a well-formed journal or manifest path (the form alone; nothing is looked at
// on disk): not empty, not rooted, no backslash, colon or NUL, and no segment that is empty, "." or
// "..", ends in a dot or a space, is longer than 255 UTF-16 units or names a Windows device such as
// CON, NUL, COM1 or LPT1, with or without an extension.
bool validRelativePath(std::string_view relative);

// Where a journal or manifest path leads below an open game folder: its folder, open, reached
// without following any link, and its last segment.
struct Place {
  Folder folder;
  std::string name;
};

// Opens the folder of relative below root one segment at a time, never through a link, creating
// the missing folders (POSIX mode 0755) when create is set (a malformed path is then refused before
// anything is made). "Caminho de arquivo inválido" for a path validRelativePath refuses (a
// segment's form is checked when the walk reaches it, so an earlier link is reported first),
// "Link ou reparse point bloqueado: <path>" for a folder on the way, or the platform's error (kind
// notExist when a folder on the way is absent).
// The last segment is not looked at; the caller opens it through the place's folder.
Expected<Place> reachTarget(const Folder& root, std::string_view relative, bool create);

// The name under which the install writes a file before it takes its own name: it is only ever
// used by the launcher, so a rollback may take it away.
std::string partialName(std::string_view name);

// Whether an existing path must not be walked through: a symbolic link, or a Windows reparse
// point whose tag is a link's (reparseTagIsLink: symbolic links, junctions, mount points) or could
// not be read. Compressed, deduplicated and cloud files are no links.
bool unsafeLink(const PathInfo& info);

// Whether two game folders are the same: cleaned lexically, then compared under simple case folding.
bool samePath(std::string_view a, std::string_view b);
// The same comparison with the Windows cleaning rules, whatever the platform.
bool sameWindowsPath(std::string_view a, std::string_view b);

}  // namespace qn
