// The SFTP wrapper on a real sshd: listings, folders, pieces of writes,
// pipelined reads and the stall watch.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <thread>

#include "base/encoding.h"
#include "ssh/ssh_fixture.h"

namespace zentora::ssh::testing {
namespace {

using namespace std::chrono_literals;
using zentora::testing::ReadText;

// The same seed gives the same bytes, so a test can rebuild the expected content instead of
// keeping it. Each byte is the low eight bits of a xorshift state; a zero state would stay zero,
// and the + 1 starts seed 0 at 1.
std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

class SftpTest : public SshdTest {
 protected:
  // Callers must assert the result, since null comes back when dialling or opening fails. EXPECT
  // is used because gtest's ASSERT macros only fit functions returning void.
  std::shared_ptr<Sftp> Connect(Sshd& server) {
    auto o = Options(server);
    o.auth.Password(Sshd::kPassword);
    auto s = MustDial(o);
    if (!s) return nullptr;
    auto sftp = Sftp::Open(s);
    EXPECT_TRUE(sftp.has_value());
    return sftp ? *sftp : nullptr;
  }
};

struct NameCase {
  std::string name;
  std::string entry;
  bool safe;
};
std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.name; }
class EntryNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(EntryNames, OnlyPlainNamesAreJoined) { EXPECT_EQ(IsSafeEntryName(GetParam().entry), GetParam().safe); }
// The NUL case passes its length, as a plain literal would end at the NUL and become "a", a good
// name. Case names become test names, where gtest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Names, EntryNames,
                         ::testing::Values(NameCase{"plain", "a.txt", true}, NameCase{"dots_inside", "a..b", true},
                                           NameCase{"empty", "", false}, NameCase{"dot", ".", false},
                                           NameCase{"dotdot", "..", false}, NameCase{"slash", "../etc/passwd", false},
                                           NameCase{"nul", std::string("a\0b", 3), false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SftpTest, ListsWithoutDotsInTheServersOrder) {
  START_SSHD_OR_SKIP(server);
  WriteFile(server->home() / "dir" / "a.txt", "12345");
  std::filesystem::create_directories(server->home() / "dir" / "sub");
  auto sftp = Connect(*server);
  ASSERT_TRUE(sftp);
  auto entries = sftp->ReadDir((server->home() / "dir").string());
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  // The folder holds a.txt and sub alone, so a count of two also shows that "." and ".." were
  // dropped.
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) {
    if (e.name == "a.txt") {
      EXPECT_EQ(e.size, 5);
      EXPECT_FALSE(e.is_dir);
      EXPECT_TRUE(e.has_mtime);
    } else {
      EXPECT_EQ(e.name, "sub");
      EXPECT_TRUE(e.is_dir);
    }
  }
  auto missing = sftp->ReadDir((server->home() / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().Text();
}

TEST_F(SftpTest, MkdirAllMakesEveryMissingFolder) {
  START_SSHD_OR_SKIP(server);
  auto sftp = Connect(*server);
  ASSERT_TRUE(sftp);
  auto deep = (server->home() / "x" / "y" / "z").string();
  ASSERT_TRUE(sftp->MkdirAll(deep)) << "mkdir -p";
  EXPECT_TRUE(std::filesystem::is_directory(deep));
  EXPECT_TRUE(sftp->MkdirAll(deep)) << "again";
  auto plain = sftp->Mkdir((server->home() / "q" / "r").string());
  ASSERT_FALSE(plain.has_value()) << "a single mkdir needs its parent";
  // A regular file in the middle of the path must make MkdirAll fail, not pass as an existing
  // folder.
  WriteFile(server->home() / "file", "x");
  EXPECT_FALSE(sftp->MkdirAll((server->home() / "file" / "sub").string()).has_value());
}

TEST_F(SftpTest, WritesAboveTheLibraryLimitInPiecesAndReadsThemBack) {
  START_SSHD_OR_SKIP(server);
  auto sftp = Connect(*server);
  ASSERT_TRUE(sftp);
  // 3,145,851 bytes: the odd 123 at the end leaves a short last piece for any even piece size.
  const std::string data = Pattern(3 * 1024 * 1024 + 123, 7);
  auto path = (server->home() / "big.bin").string();
  {
    auto f = sftp->OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    ASSERT_TRUE((*f)->Write(data)) << "one write of 3 MiB";
    ASSERT_TRUE((*f)->Close());
  }
  // Reads the file from local disk, not over SFTP, so a write error cannot be hidden by a matching
  // read error.
  EXPECT_EQ(encoding::Sha256(ReadText(path)), encoding::Sha256(data));

  auto f = sftp->OpenFile(path, O_RDONLY);
  ASSERT_TRUE(f.has_value());
  std::string back;
  std::string buf(100 * 1000, '\0');  // not a multiple of the request size
  while (true) {
    auto n = (*f)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    if (*n == 0) break;
    back.append(buf.data(), *n);
  }
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(encoding::Sha256(back), encoding::Sha256(data));
}

TEST_F(SftpTest, OneConnectionServesManyThreads) {
  START_SSHD_OR_SKIP(server);
  for (int i = 0; i < 4; ++i) WriteFile(server->home() / ("f" + std::to_string(i)), Pattern(600 * 1024, i + 1));
  auto sftp = Connect(*server);
  ASSERT_TRUE(sftp);
  std::atomic<int> good{0};
  {
    // Each jthread joins when the vector is destroyed, so the block's end waits for all four
    // before good is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        auto f = sftp->OpenFile((server->home() / ("f" + std::to_string(i))).string(), O_RDONLY);
        if (!f) return;
        std::string all, buf(64 * 1024, '\0');
        // A failed read ends the loop as end of file does, and text cut short this way fails the
        // comparison below.
        while (auto n = (*f)->Read(buf.data(), buf.size())) {
          if (*n == 0) break;
          all.append(buf.data(), *n);
        }
        if (all == Pattern(600 * 1024, i + 1)) ++good;
        (void)sftp->ReadDir(server->home().string());
      });
    }
  }
  EXPECT_EQ(good.load(), 4);
}

TEST_F(SftpTest, StallWatchEndsAReadTheServerStoppedAnswering) {
  START_SSHD_OR_SKIP(server);
  WriteFile(server->home() / "big.bin", Pattern(8 * 1024 * 1024, 3));
  auto sftp = Connect(*server);
  ASSERT_TRUE(sftp);
  sftp->session().WatchStalls(300ms);
  auto f = sftp->OpenFile((server->home() / "big.bin").string(), O_RDONLY);
  ASSERT_TRUE(f.has_value());
  std::string buf(64 * 1024, '\0');
  ASSERT_TRUE((*f)->Read(buf.data(), buf.size()).has_value());
  server->PauseSessions();
  Result<size_t> n = size_t{1};
  // Data already under way may still arrive after the pause, so reads go on until one fails. The
  // file is 128 full reads of 64 KiB, so 1000 leaves room to reach its end, which the assertion
  // below counts as a failure.
  for (int i = 0; i < 1000 && n && *n > 0; ++i) n = (*f)->Read(buf.data(), buf.size());
  // Resumed before the assertions, since a fatal one returns at once and would leave the server's
  // processes stopped.
  server->ResumeSessions();
  ASSERT_FALSE(n.has_value()) << "read on past a silent server";
  EXPECT_TRUE(sftp->session().Stalled());
}

}  // namespace
}  // namespace zentora::ssh::testing
