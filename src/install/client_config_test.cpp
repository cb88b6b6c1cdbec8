/*
 * Pins down which user names are accepted and the exact bytes of the generated configuration.
 */
#include "install/client_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qn {
namespace {

TEST(InstallUserName, TheWholeTextIsOneTo24AsciiLettersDigitsOrUnderscores) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The last name passes its length, 7, because a plain literal would end at the NUL and become
  // the valid name "Ger".
  const std::vector<Case> cases = {
      {"a", true},
      {"Geralt_de_Rivia_2024_abc", true},  // 24
      {"Z9_", true},
      {"", false},
      {"Geralt_de_Rivia_2024_abcd", false},  // 25
      {"Geralt\n", false},
      {"Geralt ", false},
      {" Geralt", false},
      {"Ger alt", false},
      {"Gonçalo", false},
      {"Geralt-Rivia", false},
      {std::string("Ger\0alt", 7), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUserName(c.name), c.valid) << "[" << c.name << "]";
}

TEST(ClientConfig, SixLinesEndedByLineFeedsWithTheNameTheServerAndThePort) {
  // The text is compared whole, tabs included, because an installed copy is recognised by exact
  // comparison with this output.
  EXPECT_EQ(clientConfig("Geralt_99"), "<?xml version=\"1.0\"?>\n"
                                       "<Config>\n"
                                       "\t<Username>Geralt_99</Username>\n"
                                       "\t<ServerIP>" + std::string(kServerIp) + "</ServerIP>\n"
                                       "\t<Port>40000</Port>\n"
                                       "</Config>\n");
}

}  // namespace
}  // namespace qn
