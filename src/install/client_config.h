// The generated client configuration, bin/WitcherOnline/config.xml: the one file of the mod whose
// bytes the launcher writes itself (the user name, the test server), and how an installed copy of
// it is recognised as the launcher's.
#pragma once

#include <string>
#include <string_view>

#include "install/manifest.h"
#include "platform/error.h"
#include "platform/platform.h"

namespace qn {

// The test server's IPv4 address written into the generated client configuration; fixed when the
// program is built (CMake option QUENLOR_SERVER_IP).
extern const std::string_view kServerIp;

// Whether a test user name is 1 to 24 ASCII letters, digits or "_", with nothing else at all (no
// space or line break at either end; the name is never trimmed).
bool validUserName(std::string_view user);

// The generated client configuration for a user name: six lines, each ended by a line feed, with
// the name, kServerIp and port 40000.
std::string clientConfig(std::string_view user);

// Whether bytes are a client configuration this launcher generates: clientConfig of a valid user
// name, with kServerIp, exactly.
bool generatedConfig(std::string_view bytes);

// The SHA-256 of bytes held in memory, as lower-case hexadecimal.
Expected<std::string> digestOf(std::string_view bytes);

// Writes clientConfig(user) as the new child file name of staging (mode 0600) and returns the
// entry the game folder's file must then match: the digest of the bytes generated, not of what
// the staging file holds by the time it is read again.
Expected<Entry> generateClientConfig(const Folder& staging, const std::string& name, const std::string& user);

// The SHA-256 and byte count of a journalled file read from its start, as verify and rollback
// compare them with its entry. bin/WitcherOnline/config.xml counts only when its bytes are a
// configuration this launcher generates (generatedConfig; at most the longest one is read), and
// gives an error of kind invalid otherwise: a journal written by hand cannot make a player's own
// config.xml pass for the launcher's.
HashResult hashInstalled(File& file, const Entry& entry);

}  // namespace qn
