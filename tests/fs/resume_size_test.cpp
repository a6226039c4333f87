// A partial download whose record names no validator (the server sent
// neither ETag nor Last-Modified when it was cut) is resumed only while the
// remote file still has the size the record names; a file of another size
// is another version, and its bytes are fetched from byte 0.
#include <gtest/gtest.h>

#include "base/paths.h"
#include "fs/fs_fixture.h"
#include "services/fs/transfer.h"

namespace zentora::fs::testing {
namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kCut = 300 * kKiB;

std::string Personal() { return fakes::FileGrantRoutes::PersonalSpace(); }

struct SizeCase {
  const char* name;
  int64_t first_size;   // the file the partial was cut from
  int64_t second_size;  // the file on the server when the download runs again
  bool resumes;
  friend std::ostream& operator<<(std::ostream& os, const SizeCase& c) { return os << c.name; }
};

class ResumeWithoutValidator : public FsServiceTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ResumeWithoutValidator, ContinuesOnlyAPartialOfTheSameSize) {
  const auto& c = GetParam();
  const auto local = local_ / "f.bin";
  files_.PutFile(Personal(), "/f.bin", PatternBytes(c.first_size, 1));
  files_.SetDownloadFault({.times = 1, .cut_after = kCut});
  ASSERT_FALSE(Download("/f.bin", local));
  ASSERT_EQ(std::filesystem::file_size(partialDownloadPath(local)), static_cast<uintmax_t>(kCut));

  // The record as a server without validators leaves it: the size only.
  const auto record_path = partialDownloadInfoPath(local);
  auto record = json::Decode<PartialDownloadInfo>(paths::ReadFile(record_path).value());
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size, c.first_size);
  record->etag.clear();
  record->lastModified.clear();
  ASSERT_TRUE(paths::WriteFileAtomic(record_path, json::Encode(*record).value(), 0600));

  // A file of the same size keeps the first one's leading bytes (without a
  // validator nothing could tell such a version apart); any other is new
  // from its first byte.
  const std::string second =
      c.resumes ? PatternBytes(c.first_size, 1).substr(0, kCut) + PatternBytes(c.second_size, 2).substr(kCut)
                : PatternBytes(c.second_size, 2);
  files_.PutFile(Personal(), "/f.bin", second);
  files_.ClearJournal();

  RecordingReporter rep;
  ASSERT_TRUE(Download("/f.bin", local, &rep));
  EXPECT_EQ(Sha256Hex(ReadLocal(local)), Sha256Hex(second));
  EXPECT_FALSE(std::filesystem::exists(partialDownloadPath(local)));
  EXPECT_FALSE(std::filesystem::exists(record_path));
  auto gets = files_.Requests("GET", "/fs");
  ASSERT_FALSE(gets.empty());
  EXPECT_EQ(gets[0].Header("Range"), "bytes=" + std::to_string(kCut) + "-");
  EXPECT_FALSE(gets[0].HasHeader("If-Range"));
  if (c.resumes) {
    EXPECT_EQ(gets.size(), 1u);
    EXPECT_EQ(rep.reports().front().bytes, kCut);
  } else {
    // The reply spoke of another file: the bytes came again from 0.
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_FALSE(gets[1].HasHeader("Range"));
    EXPECT_EQ(rep.reports().front().bytes, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ResumeWithoutValidator,
                         ::testing::Values(SizeCase{"same_size", 1024 * kKiB, 1024 * kKiB, true},
                                           SizeCase{"grown", 1024 * kKiB, 1500 * kKiB, false},
                                           SizeCase{"shrunk_beyond_the_partial", 1024 * kKiB, 700 * kKiB, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentora::fs::testing
