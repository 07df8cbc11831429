/*
 * Checks the folder that networkDriveRoot builds from the mount point in the environment, and the
 * user ids it refuses. The id is validated but does not become part of the result.
 */
#include "dsx/settings/network_drive.hpp"

#include <gtest/gtest.h>

#include "core/strings.hpp"
#include "dsx/catalog/catalog_fixtures.hpp"

namespace dsx {
namespace {

using testing::fakeEnv;

TEST(NetworkDriveRoot, IsTheFixedFolderUnderTheMount) {
  // A blank mount counts as unset. The slash at the end of the mount is dropped before joining, so
  // "/" gives "/AI 模型/..." with a single slash.
  const std::vector<std::pair<testing::EnvMap, std::string>> cases = {
      {{}, "/hbxapp/run/mnt/home/AI 模型/Thor Vela 3.8 27B KestrelRun"},
      {{{"VELA_NETWORK_DRIVE_MOUNT", "  "}},
       "/hbxapp/run/mnt/home/AI 模型/Thor Vela 3.8 27B KestrelRun"},
      {{{"VELA_NETWORK_DRIVE_MOUNT", " /tmp/drive/ "}},
       "/tmp/drive/AI 模型/Thor Vela 3.8 27B KestrelRun"},
      {{{"VELA_NETWORK_DRIVE_MOUNT", "/"}}, "/AI 模型/Thor Vela 3.8 27B KestrelRun"},
  };
  for (const auto& [env, want] : cases) {
    auto got = networkDriveRoot("1000", fakeEnv(env));
    ASSERT_TRUE(got) << want << ": " << got.error().text();
    EXPECT_EQ(*got, want);
  }
}

TEST(NetworkDriveRoot, ChecksTheUserID) {
  // The trimmed id is checked, so surrounding white space is fine.
  for (const char* ok : {"1000", "alice\n", " 用户 ", "a.b", "..."}) {
    auto got = networkDriveRoot(ok, fakeEnv({}));
    ASSERT_TRUE(got) << ok;
    EXPECT_EQ(got->find(trimmed(ok)), std::string::npos) << "the id never enters the path";
  }
  // Dots are refused when they are the whole trimmed id, while "a.b" and "..." pass above. Line
  // breaks are trimmed at the ends but refused inside.
  for (std::string bad :
       {"", " \t", ".", "..", " .. ", "a/b", "../etc", "/", "a\\b", "a\rb", "a\nb"}) {
    auto got = networkDriveRoot(bad, fakeEnv({}));
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "user id is invalid");
  }
  // Needs its own line: the explicit length 3 keeps the NUL, which a plain literal in the list
  // would lose.
  EXPECT_FALSE(networkDriveRoot(std::string("a\0b", 3), fakeEnv({})));
}

}  // namespace
}  // namespace dsx
