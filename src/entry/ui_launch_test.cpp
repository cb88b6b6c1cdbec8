#include "entry/ui_launch.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qn {
namespace {

TEST(WindowHandle, OnlyAPositiveDecimalOf64BitsBetweenWhiteSpaceCounts) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> handle;
  };
  const Case cases[] = {
      {"132456", 132456},
      {"132456\r\n", 132456},
      {" \t42  \n", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"0x1F", std::nullopt},
      {"12 34", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWindowHandle(c.text), c.handle) << c.text;
}

// The run log is written by the launcher and, through a copy of the handle, by the UI process: each
// write must land at the end of the file as it is then, not at the writer's own position.
// The prescribed "Elevação não realizada (código N)" first, then what happens and what to do; the
// declined prompt (5) is said in words.
TEST(ElevationRefused, SaysWhyAndThatTheWindowComesBack) {
  const std::string next =
      ". O launcher será reaberto sem privilégios de administrador; para elevar, use Executar como administrador de "
      "novo e confirme o aviso do Windows.";
  const struct {
    std::intptr_t result;
    std::string text;
  } cases[] = {
      {5, "Elevação não realizada (código 5): o pedido de administrador foi recusado" + next},
      {2, "Elevação não realizada (código 2)" + next},
      {31, "Elevação não realizada (código 31)" + next},
  };
  for (const auto& c : cases) {
    Error refusal = elevationRefused(c.result);
    EXPECT_EQ(refusal.text(), c.text) << c.result;
    EXPECT_EQ(refusal.kind(), ErrorKind::other) << c.result;
  }
}

TEST(WorkFolderName, OnlyThePrefixAndDecimalDigits) {
  for (std::string_view name : {"quenlor-ui-1", "quenlor-ui-0123456789"}) EXPECT_TRUE(isWorkFolderName(name)) << name;
  for (std::string_view name : {"quenlor-ui-", "quenlor-ui-12a", "quenlor-ui-12 ", "QUENLOR-UI-12", "x-quenlor-ui-12",
                                "quenlor-ui--12", "quenlor-logs"})
    EXPECT_FALSE(isWorkFolderName(name)) << name;
}

TEST(RunLog, WritesLandAtTheEndWhateverElseAppended) {
  auto temp = temporaryFolder();
  ASSERT_TRUE(temp.has_value());
  auto made = createUniqueFolder(*temp, "quenlor-log-test-");
  ASSERT_TRUE(made.has_value());
  TempFolder folder(*made);
  auto log = createUniqueFile(folder.path(), "setup-0.1.4-*.log", 0600, File::Mode::createAppend);
  ASSERT_TRUE(log.has_value());
  const std::string path = log->path();
  ASSERT_TRUE(log->write("launcher 1\n").has_value());
  {
    // Another writer of the same file (the UI process's standard output).
    std::ofstream other(path, std::ios::binary | std::ios::app);
    other << "ui line\n";
  }
  ASSERT_TRUE(log->write("launcher 2\n").has_value());
  ASSERT_TRUE(log->close().has_value());
  EXPECT_EQ(readWholeFile(path).value_or("<unreadable>"), "launcher 1\nui line\nlauncher 2\n");
}

}  // namespace
}  // namespace qn
