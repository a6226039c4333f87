// What a failing flush leaves behind: no open descriptor and no half-written
// file.
#include <gtest/gtest.h>

#include <cerrno>

#include "base/paths.h"
#include "testlib/failing_calls.h"
#include "testlib/temp_dir.h"

namespace zentora::paths {
namespace {

using ::zentora::testing::Entries;
using ::zentora::testing::OpenDescriptors;

TEST(WriteFileAtomicFault, FailedFlushClosesAndRemovesTheTemporaryFile) {
  ::zentora::testing::TempDir dir;
  int before = OpenDescriptors();
  ::zentora::testing::FailFsync(EIO);
  auto r = WriteFileAtomic(dir / "mcp.json", "{}");
  ::zentora::testing::FailFsync(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("Input/output error"), std::string::npos) << r.error().Text();
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(Entries(dir.path()).empty());
  // Once the disk flushes again, the same write goes through.
  ASSERT_TRUE(WriteFileAtomic(dir / "mcp.json", "{}"));
  EXPECT_EQ(ReadFile(dir / "mcp.json").value(), "{}");
}

}  // namespace
}  // namespace zentora::paths
