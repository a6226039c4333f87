// The transfer suites' fixture: the file service over the stand-ins, a
// report after every piece, and helpers that leave partial downloads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs_fixture.h"

namespace zentora::fs::testing {

inline constexpr int64_t kMiB = 1024 * 1024;

inline std::string Personal() { return fakes::FileGrantRoutes::PersonalSpace(); }

class TransferTest : public FsServiceTest {
 protected:
  void SetUp() override {
    FsServiceTest::SetUp();
    options_.progress_interval = 0ms;  // a report after every piece
  }

  // Reports only grow, the last has the full size and speed 0.
  static void ExpectMonotonicEndingAt(const std::vector<RecordingReporter::Report_>& reports, int64_t size,
                                      size_t skip_leading = 0) {
    ASSERT_FALSE(reports.empty());
    for (size_t i = skip_leading + 1; i < reports.size(); ++i) {
      EXPECT_GE(reports[i].bytes, reports[i - 1].bytes) << "report " << i;
    }
    for (const auto& r : reports) EXPECT_GE(r.speed, 0);
    EXPECT_EQ(reports.back().bytes, size);
    EXPECT_EQ(reports.back().speed, 0);
  }

  std::filesystem::path Part(const std::filesystem::path& p) { return partialDownloadPath(p); }

  // Leaves a partial download of `bytes` bytes of `remote` at `local`, as a
  // download cut by the network does.
  void MakePartial(std::string_view remote, const std::filesystem::path& local, int64_t bytes) {
    files_.SetDownloadFault({.times = 1, .cut_after = bytes});
    ASSERT_FALSE(Download(remote, local));
    ASSERT_EQ(std::filesystem::file_size(Part(local)), static_cast<uintmax_t>(bytes));
    files_.ClearJournal();
  }

  // Leaves a whole partial download of `remote` at `local`: the last step,
  // putting the file in place, fails because a folder is in the way.
  void MakeCompletePartial(std::string_view remote, const std::filesystem::path& local) {
    std::filesystem::create_directories(local / "in-the-way");
    ASSERT_FALSE(Download(remote, local));
    std::filesystem::remove_all(local);
    ASSERT_TRUE(std::filesystem::exists(Part(local)));
    files_.ClearJournal();
  }
};

}  // namespace zentora::fs::testing
