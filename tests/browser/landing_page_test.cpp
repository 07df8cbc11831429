// The landing page in a real browser: headless Chromium loads it from the built executable
// under different host names and preferred languages, and the resulting page is checked, as its
// DOM and as Chromium draws it.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "support/test_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

// Chromium, headless, in a profile of its own, with lang as the user's first language; every
// host name resolves to 127.0.0.1. what: "--dump-dom" or "--screenshot=FILE".
std::string chromium(const std::string& lang, const std::string& what, const std::string& url) {
  testing::TempDir profile;
  std::string cmd =
      "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--hide-scrollbars --window-size=800,400 --user-data-dir=" +
      profile.path() + " --host-resolver-rules='MAP * 127.0.0.1' --lang=" + lang +
      " --accept-lang=" + lang + " " + what + " '" + url + "' 2>/dev/null";
  return testing::commandOutput(cmd);
}

// A PNG file's pixels in grey (0 black, 255 white), row by row; empty when it cannot be read.
struct Grey {
  unsigned width = 0, height = 0;
  std::vector<uint8_t> pixels;
};
Grey readPNG(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_GRAY;
  Grey g{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr)) return {};
  return g;
}

// The pixels where two drawings of the same size differ clearly.
size_t differingPixels(const Grey& a, const Grey& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i)
    n += std::abs(int(a.pixels[i]) - int(b.pixels[i])) > 64;
  return n;
}

struct LandingPageBrowser : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0)
        << "chromium is installed by scripts/install-deps.sh";
    ASSERT_TRUE(testing::waitForPort(port, 10s)) << proc.stderrText();
  }
  std::string url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(port) + "/";
  }
  testing::TempDir data;
  uint16_t port = testing::freePort();
  testing::ChildProcess proc{{DSX_BINARY, "-port", std::to_string(port), "-data-dir", data.path()}};
};

TEST_F(LandingPageBrowser, LanguageTextsAndDestination) {
  const std::string zhText = "安装 Vela 3.8 27B KestrelRun 模型需要跳转到 Atrium 继续安装";
  const std::string enText = "To install Vela 3.8 27B KestrelRun, continue in Atrium.";
  const std::string target =
      "/setting/model-store?view=deployment&amp;package=com.hbxapp.vela38-27b-kestrelrun";
  struct Case {
    const char* host;
    const char* lang;
    bool chinese;
    const char* destinationHost;
  };
  // A box host keeps everything after its first label; an address (which has no box domain), a
  // bare local name and an internal service name go to the fallback domain.
  const Case cases[] = {
      {"box.example.com", "zh-CN", true, "atrium.example.com"},
      {"box.example.com", "en-US", false, "atrium.example.com"},
      {"127.0.0.1", "zh-CN", true, "atrium.dev.hbxapp.net"},
      {"127.0.0.1", "en-US", false, "atrium.dev.hbxapp.net"},
      {"[::1]", "zh-CN", true, "atrium.dev.hbxapp.net"},
      {"[::1]", "en-US", false, "atrium.dev.hbxapp.net"},
      {"localhost", "ZH", true, "atrium.dev.hbxapp.net"},
      {"foo.hbxapp", "fr-FR", false, "atrium.dev.hbxapp.net"},
  };
  for (const auto& c : cases) {
    std::string dom = chromium(c.lang, "--dump-dom", url(c.host));
    SCOPED_TRACE(url(c.host) + " " + c.lang);
    ASSERT_FALSE(dom.empty());
    EXPECT_NE(dom.find(c.chinese ? "<html lang=\"zh\">" : "<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(dom.find("<title>Vela 3.8 27B KestrelRun</title>"), std::string::npos);
    EXPECT_NE(dom.find(">" + (c.chinese ? zhText : enText) + "</p>"), std::string::npos);
    std::string button = c.chinese ? ">继续安装</a>" : ">Continue</a>";
    std::string href = "href=\"https://" + std::string(c.destinationHost) + target + "\"";
    EXPECT_NE(dom.find(href + ">" + button.substr(1)), std::string::npos) << dom;
    EXPECT_EQ(dom.find("target="), std::string::npos) << "opens in the same tab";
  }
}

// Where Atrium is when the service is told (the simulator's screens stand in for the platform's):
// the button leads to the same deployment screen there, whatever the page's host; an address
// that is not one is refused at start.
TEST(LandingPageAtrium, SettingLeadsThere) {
  testing::TempDir data;
  uint16_t port = testing::freePort();
  testing::ChildProcess proc{{DSX_BINARY, "-port", std::to_string(port), "-data-dir", data.path()},
                             {"VELA_ATRIUM_URL=http://127.0.0.1:30794/atrium/"}};
  ASSERT_TRUE(testing::waitForPort(port, 10s)) << proc.stderrText();
  std::string dom =
      chromium("zh-CN", "--dump-dom", "http://box.example.com:" + std::to_string(port) + "/");
  EXPECT_NE(dom.find("href=\"http://127.0.0.1:30794/atrium/setting/model-store?view=deployment&amp;"
                     "package=com.hbxapp.vela38-27b-kestrelrun\""),
            std::string::npos)
      << dom;

  for (const char* bad : {"atrium.example.com", "ftp://atrium.example.com", "http://a/?q=1"}) {
    testing::ChildProcess refused{
        {DSX_BINARY, "-port", std::to_string(testing::freePort()), "-data-dir", data.path()},
        {std::string("VELA_ATRIUM_URL=") + bad}};
    EXPECT_EQ(refused.waitExit(10s), 1) << bad;
    EXPECT_NE(refused.stderrText().find("VELA_ATRIUM_URL"), std::string::npos) << bad;
  }
}

// Where the system has no font for a character, Chromium draws an empty box instead. So the
// Chinese page is drawn next to a copy of it whose Chinese characters are one that no font has
// (U+0378, unassigned): the two drawings must differ wherever a Chinese character stands. Were
// the Chinese drawn as boxes too, they would be the same.
TEST_F(LandingPageBrowser, ChineseTextIsDrawnNotBoxes) {
  testing::TempDir shots;
  const std::string page = shots.path() + "/page.png", boxes = shots.path() + "/boxes.png";
  chromium("zh-CN", "--screenshot=" + page, url("127.0.0.1"));

  std::string html = testing::httpRequest("GET", url("127.0.0.1")).body;
  std::string boxed;
  for (size_t i = 0; i < html.size(); ++i) {
    // Lead bytes E4 to E9 begin the three-byte forms of U+4000 to U+9FFF, the Chinese characters.
    const auto lead = static_cast<unsigned char>(html[i]);
    if (lead >= 0xE4 && lead <= 0xE9 && i + 2 < html.size()) {
      boxed += "\xCD\xB8";  // U+0378
      i += 2;
    } else {
      boxed += html[i];
    }
  }
  ASSERT_NE(boxed, html);
  testing::writeFile(shots.path() + "/boxes.html", boxed);
  chromium("zh-CN", "--screenshot=" + boxes, "file://" + shots.path() + "/boxes.html");

  const Grey drawn = readPNG(page), asBoxes = readPNG(boxes);
  ASSERT_EQ(drawn.width, 800u);
  ASSERT_EQ(drawn.height, 400u);
  ASSERT_EQ(asBoxes.pixels.size(), drawn.pixels.size());
  size_t ink = 0;
  for (uint8_t p : drawn.pixels)
    ink += p < 128;
  EXPECT_GT(ink, 1000u) << "the page is drawn";
  // Measured: 4,932 pixels differ with the fonts of scripts/install-deps.sh, none at all when
  // fontconfig is given no CJK font.
  EXPECT_GT(differingPixels(drawn, asBoxes), 500u) << "the Chinese text is drawn as boxes";
}

}  // namespace
}  // namespace dsx
