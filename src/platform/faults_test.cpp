/*
 * Arms simulated failures and then runs real file operations into them, checking which call fails,
 * with what kind and text, and what is left on disk afterwards. The armed counts live outside the
 * fixture and outlast a test body, so they are cleared both before and after each test. Work
 * happens in a fresh temporary folder, which is removed when the fixture goes. Without
 * QN_FAULT_INJECTION the tests are compiled out.
 */
#include "platform/faults.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

#ifdef QN_FAULT_INJECTION

namespace qn {
namespace {

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the folder is made, so that a count still armed cannot fail the setup itself.
    clearFaults();
    auto tmp = temporaryFolder();
    ASSERT_TRUE(tmp.has_value());
    auto folder = createUniqueFolder(*tmp, "qn-faults-");
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    // root_ owns the folder from here: its destructor removes the whole tree, after TearDown has
    // disarmed everything.
    root_ = TempFolder(*folder);
  }
  void TearDown() override { clearFaults(); }

  std::string path(std::string_view name) { return joinPath({root_.path(), name}); }

  TempFolder root_;
};

TEST_F(Faults, TheNthCallFailsOnceAndOtherOperationsAreNotCounted) {
  auto file = File::open(path("a.txt"), File::Mode::createExclusive);
  ASSERT_TRUE(file.has_value()) << file.error().text();
  // Counting starts here. The flush leaves it alone, "um" is write 1, "dois" is write 2 and fails,
  // and "três" is write 3 and goes through.
  armFault(FaultOp::write, 2);
  ASSERT_TRUE(file->flush().has_value());
  EXPECT_TRUE(file->write("um").has_value());
  auto second = file->write("dois");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::other);
  EXPECT_EQ(second.error().text(), "Falha simulada: write " + path("a.txt"));
  EXPECT_TRUE(file->write("três").has_value()) << "a fault fires once";
  ASSERT_TRUE(file->close().has_value());
  auto content = readWholeFile(path("a.txt"));
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(*content, "umtrês") << "the failed write wrote nothing";
}

TEST_F(Faults, ArmedFromTextLikeTheEnvironmentVariable) {
  ASSERT_TRUE(armFaults("create:1,rename:2").has_value());
  // Opening for reading is no creation; only create modes count.
  EXPECT_FALSE(File::open(path("absent"), File::Mode::read).has_value());
  auto created = File::open(path("b.txt"), File::Mode::createTruncate);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().text(), "Falha simulada: create " + path("b.txt"));
  EXPECT_FALSE(describePath(path("b.txt")).has_value()) << "nothing is created";

  // The failure above used up create:1, so the same call now works. The unnamed File closes at the
  // end of this statement, before the folder opens b.txt again.
  ASSERT_TRUE(File::open(path("b.txt"), File::Mode::createTruncate).has_value());
  auto folder = Folder::open(parentPath(path("b.txt")));
  ASSERT_TRUE(folder.has_value());
  auto b = folder->openFile("b.txt", true);
  ASSERT_TRUE(b.has_value());
  // With rename:2, b.txt to c.txt passes as call 1 and c.txt to d.txt fails as call 2, which
  // leaves the file at c.txt.
  EXPECT_TRUE(folder->renameOpen(*b, "b.txt", "c.txt").has_value());
  EXPECT_FALSE(folder->renameOpen(*b, "c.txt", "d.txt").has_value());
  EXPECT_TRUE(describePath(path("c.txt")).has_value());

  // In turn: no count, a count below 1, a count that is no number, an unknown operation and a
  // second colon.
  for (const char* bad : {"write", "write:0", "write:x", "copy:1", "write:1:2"}) {
    auto armed = armFaults(bad);
    ASSERT_FALSE(armed.has_value()) << bad;
    EXPECT_EQ(armed.error().kind(), ErrorKind::invalid) << bad;
  }
}

TEST_F(Faults, CloseStillReleasesTheFileAndClearingDisarms) {
  auto file = File::open(path("e.txt"), File::Mode::createExclusive);
  ASSERT_TRUE(file.has_value());
  armFault(FaultOp::close, 1);
  EXPECT_FALSE(file->close().has_value());
  EXPECT_FALSE(file->isOpen());
  // Released: on Windows an open handle without delete sharing would block this.
  armFault(FaultOp::remove, 1);
  clearFaults();
  auto folder = Folder::open(parentPath(path("e.txt")));
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->removeChild("e.txt").has_value());
}

}  // namespace
}  // namespace qn

#endif  // QN_FAULT_INJECTION
