// The landing page in a real browser: headless Chromium loads it from the built executable
// under different host names and preferred languages, and the resulting page is checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "support/test_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

// The page's DOM after its script ran, as Chromium serialises it.
std::string renderedPage(const std::string& url, const std::string& lang) {
  testing::TempDir profile;
  std::string cmd =
      "timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--user-data-dir=" +
      profile.path() + " --host-resolver-rules='MAP * 127.0.0.1' --lang=" + lang +
      " --accept-lang=" + lang + " --dump-dom '" + url + "' 2>/dev/null";
  return testing::commandOutput(cmd);
}

TEST(LandingPageBrowser, LanguageTextsAndDestination) {
  ASSERT_EQ(::access("/usr/bin/chromium", X_OK), 0)
      << "chromium is installed by scripts/install-deps.sh";
  testing::TempDir data;
  uint16_t port = testing::freePort();
  testing::ChildProcess proc({DSX_BINARY, "-port", std::to_string(port), "-data-dir", data.path()});
  ASSERT_TRUE(testing::waitForPort(port, 10s)) << proc.stderrText();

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
  const Case cases[] = {
      {"box.example.com", "zh-CN", true, "atrium.example.com"},
      {"box.example.com", "en-US", false, "atrium.example.com"},
      {"localhost", "ZH", true, "atrium.dev.hbxapp.net"},
      {"foo.hbxapp", "fr-FR", false, "atrium.dev.hbxapp.net"},
  };
  for (const auto& c : cases) {
    std::string url = "http://" + std::string(c.host) + ":" + std::to_string(port) + "/";
    std::string dom = renderedPage(url, c.lang);
    SCOPED_TRACE(url + " " + c.lang);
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

}  // namespace
}  // namespace dsx
