// What a failing script write leaves behind: no open descriptor and no
// half-made script.
#include <gtest/gtest.h>

#include <cerrno>

#include "services/update/updater.h"
#include "testlib/failing_calls.h"
#include "testlib/temp_dir.h"

namespace zentora::update {
namespace {

using ::zentora::testing::Entries;
using ::zentora::testing::OpenDescriptors;

TEST(UpdaterScriptFault, FailedModeChangeClosesAndRemovesTheScript) {
  ::zentora::testing::TempDir dir;
  int before = OpenDescriptors();
  ::zentora::testing::FailFchmod(EPERM);
  auto r = WriteUpdaterScript(dir.path());
  ::zentora::testing::FailFchmod(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("Operation not permitted"), std::string::npos) << r.error().Text();
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(Entries(dir.path()).empty());
  ASSERT_TRUE(WriteUpdaterScript(dir.path()));
}

}  // namespace
}  // namespace zentora::update
