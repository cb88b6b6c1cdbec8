/*
 * Checks reparseTagIsLink against a table of tags, each row holding the expected verdict; a
 * mismatch is reported under the row's name and the loop goes on to the rest.
 */
#include "platform/reparse.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qn {
namespace {

TEST(ReparseTag, OnlyNameSurrogatesAndWinesUnixLinksAreLinks) {
  struct Case {
    const char* name;
    std::uint32_t tag;
    bool link;
  };
  // The top hex digit settles every nonzero row: 0xA is 1010 and has the 0x20000000 bit, while
  // 0x8, 0x9 and 0xC lack it. Zero has no bits, so only the separate tag == 0 test makes it a
  // link.
  const Case cases[] = {
      {"IO_REPARSE_TAG_SYMLINK", 0xA000000C, true},
      {"IO_REPARSE_TAG_MOUNT_POINT (junction)", 0xA0000003, true},
      {"IO_REPARSE_TAG_LX_SYMLINK", 0xA000001D, true},
      {"IO_REPARSE_TAG_PROJFS_TOMBSTONE", 0xA0000022, true},
      {"IO_REPARSE_TAG_NFS", 0x80000014, false},
      {"IO_REPARSE_TAG_WOF (compact /exe)", 0x80000017, false},
      {"IO_REPARSE_TAG_DEDUP", 0x80000013, false},
      {"IO_REPARSE_TAG_CLOUD (OneDrive)", 0x9000001A, false},
      {"IO_REPARSE_TAG_CLOUD_6", 0x9000601A, false},
      {"IO_REPARSE_TAG_APPEXECLINK", 0x8000001B, false},
      {"IO_REPARSE_TAG_AF_UNIX", 0x80000023, false},
      {"IO_REPARSE_TAG_HSM", 0xC0000004, false},
      {"IO_REPARSE_TAG_PROJFS", 0x9000001C, false},
      {"Wine's Unix symbolic link", 0x00000000, true},
  };
  for (const Case& c : cases) EXPECT_EQ(reparseTagIsLink(c.tag), c.link) << c.name;
}

}  // namespace
}  // namespace qn
