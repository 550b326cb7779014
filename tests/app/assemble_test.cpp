// Page assembly: each placeholder replaced once by its asset's Base64.
#include <string>

#include <gtest/gtest.h>

#include "app/assemble.h"
#include "app/assets.h"
#include "storage/base64.h"

namespace qy::ui {
namespace {

// The two lengths cover both Base64 endings: four bytes leave one over after a group of three,
// which needs "==", while the three bytes of kFace fill one group without padding.
const unsigned char kDot[] = {0x89, 'P', 'N', 'G'};   // Base64 iVBORw==
const unsigned char kFace[] = {0x00, 0x01, 0x00};     // Base64 AAEA

TEST(AssemblePage, EachPlaceholderIsReplacedOnceAndAMissingOneIsSkipped) {
  struct Case {
    const char* html;
    const char* page;
  };
  // A repeated placeholder keeps its second copy, as the third case shows for both names. The
  // second case puts the font first, so the order in the text must not matter, and {{PSI} with one
  // closing brace passes through unchanged.
  const Case cases[] = {
      {"<img src=\"data:image/png;base64,{{PSI}}\"><style>src:url({{FONT}})</style>",
       "<img src=\"data:image/png;base64,iVBORw==\"><style>src:url(AAEA)</style>"},
      {"{{FONT}}{{PSI}}", "AAEAiVBORw=="},
      {"{{PSI}} {{PSI}} {{FONT}} {{FONT}}", "iVBORw== {{PSI}} AAEA {{FONT}}"},
      {"no placeholders at all", "no placeholders at all"},
      {"{{PSI}} only", "iVBORw== only"},
      {"{{FONT}} only", "AAEA only"},
      {"{{PSI}", "{{PSI}"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assemblePage(c.html, kDot, kFace), c.page) << c.html;
  }
}

TEST(AssemblePage, TheProgramsPageInlinesItsAssets) {
  // Ends the test early on a short array, since the checks below read kPsi up to byte 25.
  ASSERT_GT(kPsi.size(), 33u);
  // A 512 by 512 PNG, 8 bits per channel, RGBA.
  const unsigned char header[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(header), std::end(header), kPsi.begin()));
  // The chunk type follows the 8-byte signature and a 4-byte length, hence offset 12.
  EXPECT_EQ(std::string(kPsi.begin() + 12, kPsi.begin() + 16), "IHDR");
  // Width and height are big-endian: 0, 0, 2, 0 is 2 * 256 = 512. Then come bit depth 8 and colour
  // type 6.
  const unsigned char size[] = {0, 0, 2, 0, 0, 0, 2, 0, 8, 6};
  EXPECT_TRUE(std::equal(std::begin(size), std::end(size), kPsi.begin() + 16));
  // A TrueType font.
  const unsigned char version[] = {0x00, 0x01, 0x00, 0x00};
  EXPECT_TRUE(std::equal(std::begin(version), std::end(version), kFont.begin()));

  const std::string html(kHtml.begin(), kHtml.end());
  // Without these two checks, the later ones for absent placeholders would pass on a page that
  // never had them.
  ASSERT_NE(html.find("{{PSI}}"), std::string::npos);
  ASSERT_NE(html.find("{{FONT}}"), std::string::npos);
  const std::string text = page();
  EXPECT_EQ(text.find("{{PSI}}"), std::string::npos);
  EXPECT_EQ(text.find("{{FONT}}"), std::string::npos);
  EXPECT_NE(text.find("data:image/png;base64," + keys::base64(kPsi.data(), kPsi.size())),
            std::string::npos);
  EXPECT_NE(text.find("data:font/ttf;base64," + keys::base64(kFont.data(), kFont.size())),
            std::string::npos);
}

}  // namespace
}  // namespace qy::ui
