// The known-hosts component: reading OpenSSH lines, recording trusted keys,
// and the host-key check of a real dial.
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <thread>

#include "base/encoding.h"
#include "base/paths.h"
#include "ssh/ssh_fixture.h"

namespace zentora::ssh::testing {
namespace {

using namespace std::chrono_literals;
using zentora::testing::ReadText;

const HostKey kKeyA{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIHlj+/pkowB6fd+6OKcUr0WdtjCmqngMz9cVtMIUvagZ"};
const HostKey kKeyB{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIMWmLWet2r2eApODll8NWsyE6JETZkb7+yISot4y93XE"};

std::string HashedName(const std::string& name, const std::string& salt) {
  unsigned char mac[20];
  unsigned int len = 0;
  HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()), reinterpret_cast<const unsigned char*>(name.data()),
       name.size(), mac, &len);
  return "|1|" + encoding::Base64Encode(salt) + "|" +
         encoding::Base64Encode(std::string(reinterpret_cast<char*>(mac), len));
}

struct LineCase {
  std::string name;
  std::string file;  // known_hosts content
  std::string host;
  int port;
  HostKey key;
  HostKeyMatch want;
};
std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.name; }

class KnownHostsLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(KnownHostsLines, Matches) {
  const auto& c = GetParam();
  zentora::testing::TempDir dir;
  WriteFile(dir / "kh", c.file);
  KnownHosts kh(dir / "kh");
  auto got = kh.Check(c.host, c.port, c.key);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, c.want);
}

const std::string kA = " " + kKeyA.type + " " + kKeyA.base64;
const std::string kB = " " + kKeyB.type + " " + kKeyB.base64;

INSTANTIATE_TEST_SUITE_P(
    Lines, KnownHostsLines,
    ::testing::Values(
        LineCase{"plain_port_22", "10.0.0.8" + kA + "\n", "10.0.0.8", 22, kKeyA, HostKeyMatch::kKnown},
        LineCase{"bracketed_port", "[10.0.0.8]:2222" + kA + "\n", "10.0.0.8", 2222, kKeyA, HostKeyMatch::kKnown},
        LineCase{"other_port_is_unknown", "[10.0.0.8]:2222" + kA + "\n", "10.0.0.8", 22, kKeyA, HostKeyMatch::kUnknown},
        LineCase{"different_key_is_changed", "[10.0.0.8]:2222" + kB + "\n", "10.0.0.8", 2222, kKeyA,
                 HostKeyMatch::kChanged},
        LineCase{"hashed_name", HashedName("[h.example]:2200", "saltsaltsaltsaltsalt") + kA + " c\n", "h.example", 2200,
                 kKeyA, HostKeyMatch::kKnown},
        LineCase{"hashed_other_name", HashedName("[h.example]:2200", "saltsaltsaltsaltsalt") + kA + "\n", "g.example",
                 2200, kKeyA, HostKeyMatch::kUnknown},
        LineCase{"pattern_list_with_comment", "a.example,[10.0.0.9]:2222" + kA + " comment here\n", "10.0.0.9", 2222,
                 kKeyA, HostKeyMatch::kKnown},
        LineCase{"wildcard", "*.example" + kA + "\n", "h.example", 22, kKeyA, HostKeyMatch::kKnown},
        LineCase{"negated_pattern", "*.example,!h.example" + kA + "\n", "h.example", 22, kKeyA, HostKeyMatch::kUnknown},
        LineCase{"comments_and_blanks", "# c\n\n   \n10.0.0.8" + kA, "10.0.0.8", 22, kKeyA, HostKeyMatch::kKnown},
        LineCase{"revoked_key", "@revoked *" + kA + "\n10.0.0.8" + kA + "\n", "10.0.0.8", 22, kKeyA,
                 HostKeyMatch::kChanged},
        LineCase{"cert_authority_ignored", "@cert-authority *" + kB + "\n", "10.0.0.8", 22, kKeyA,
                 HostKeyMatch::kUnknown},
        LineCase{"ipv6_bracketed", "[fe80::1]:2222" + kA + "\n", "fe80::1", 2222, kKeyA, HostKeyMatch::kKnown}),
    [](const auto& info) { return info.param.name; });

TEST(KnownHostsRecord, SecondKeyForAHostIsTreatedAsChangedNotAppended) {
  zentora::testing::TempDir dir;
  auto file = dir / "cfg" / "terminal_known_hosts";
  KnownHosts kh(file);
  ASSERT_EQ(*kh.Check("10.0.0.8", 2222, kKeyA), HostKeyMatch::kUnknown);
  ASSERT_EQ(*kh.Check("10.0.0.8", 2222, kKeyB), HostKeyMatch::kUnknown);
  // Both saw "unknown"; the first to record wins and the second learns it.
  EXPECT_EQ(*kh.Record("10.0.0.8", 2222, kKeyA), HostKeyMatch::kUnknown);
  EXPECT_EQ(*kh.Record("10.0.0.8", 2222, kKeyB), HostKeyMatch::kChanged);
  EXPECT_EQ(*kh.Record("10.0.0.8", 2222, kKeyA), HostKeyMatch::kKnown);
  EXPECT_EQ(ReadText(file), "[10.0.0.8]:2222" + kA + "\n");

  struct stat fst {
  }, dst{};
  ASSERT_EQ(::stat(file.c_str(), &fst), 0);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &dst), 0);
  EXPECT_EQ(fst.st_mode & 0777, 0600u);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);
}

TEST(KnownHostsRecord, AppendsOnANewLineAfterAFileWithoutOne) {
  zentora::testing::TempDir dir;
  WriteFile(dir / "kh", "10.0.0.1" + kB);
  KnownHosts kh(dir / "kh");
  ASSERT_EQ(*kh.Record("10.0.0.2", 22, kKeyA), HostKeyMatch::kUnknown);
  EXPECT_EQ(ReadText(dir / "kh"), "10.0.0.1" + kB + "\n10.0.0.2" + kA + "\n");
}

TEST(KnownHostsRecord, NamesTheFileByItsNormalisedPath) {
  zentora::testing::TempDir dir;
  KnownHosts a(dir / "x" / ".." / "kh");
  EXPECT_EQ(a.file(), dir.path() / "kh");
}

TEST(KnownHostsFile, LivesInTheConfigurationFolderOrTheHomeFolders) {
  zentora::testing::TempDir dir;
  {
    zentora::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").c_str());
    auto p = DefaultKnownHostsFile();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, dir / "xdg" / "zentora" / "terminal_known_hosts");
  }
  {
    zentora::testing::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    zentora::testing::ScopedEnv home("HOME", (dir / "home").c_str());
    auto p = DefaultKnownHostsFile();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, dir / "home" / ".config" / "zentora" / "terminal_known_hosts");
    EXPECT_TRUE(p->is_absolute());
  }
}

TEST_F(SshdTest, TrustOnRecordsOneLineAfterTheLogin) {
  START_SSHD_OR_SKIP(server);
  auto o = Options(*server);
  o.auth.Password(Sshd::kPassword);
  ASSERT_TRUE(MustDial(o));
  EXPECT_EQ(ReadText(known_hosts_file()), "[127.0.0.1]:" + std::to_string(server->port()) + " " +
                                              server->host_key_type() + " " + server->host_key_base64() + "\n");
  // A second dial finds it known and writes nothing more.
  ASSERT_TRUE(MustDial(o));
  EXPECT_EQ(ReadText(known_hosts_file()).size(), ("[127.0.0.1]:" + std::to_string(server->port()) + " " +
                                                  server->host_key_type() + " " + server->host_key_base64() + "\n")
                                                     .size());
}

TEST_F(SshdTest, AFailedLoginRecordsNothing) {
  START_SSHD_OR_SKIP(server);
  auto o = Options(*server);
  o.auth.Password("wrong");
  auto r = Session::Dial(Context::Background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(std::filesystem::exists(known_hosts_file()));
}

TEST_F(SshdTest, TrustOffRefusesAnUnknownHostAndLeavesTheFileAlone) {
  START_SSHD_OR_SKIP(server);
  auto o = Options(*server);
  o.trust_unknown_hosts = false;
  o.auth.Password(Sshd::kPassword);
  auto r = Session::Dial(Context::Background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, DialStage::kHostKey);
  EXPECT_EQ(r.error().host_key, HostKeyMatch::kUnknown);
  EXPECT_FALSE(std::filesystem::exists(known_hosts_file()));
}

TEST_F(SshdTest, ChangedKeyStopsBeforeAnyLoginReachesTheServer) {
  START_SSHD_OR_SKIP(first);
  START_SSHD_OR_SKIP(second);  // its own, different host key
  // The first server's key recorded for the second server's address.
  WriteFile(known_hosts_file(), "[127.0.0.1]:" + std::to_string(second->port()) + " " + first->host_key_type() + " " +
                                    first->host_key_base64() + "\n");
  const std::string before = ReadText(known_hosts_file());
  auto o = Options(*second);
  o.auth.Password(Sshd::kPassword);
  auto r = Session::Dial(Context::Background(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, DialStage::kHostKey);
  EXPECT_EQ(r.error().host_key, HostKeyMatch::kChanged);
  // Once the server has seen the connection end, its log holds no login
  // request at all.
  ASSERT_TRUE(second->WaitForLog("Connection closed by 127.0.0.1", 5s)) << second->Log();
  EXPECT_EQ(second->Log().find("userauth-request"), std::string::npos) << second->Log();
  EXPECT_EQ(ReadText(known_hosts_file()), before);
}

TEST_F(SshdTest, ConcurrentFirstConnectionsRecordOneLine) {
  START_SSHD_OR_SKIP(server);
  auto o = Options(*server);
  o.auth.Password(Sshd::kPassword);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (Session::Dial(Context::Background(), o)) ++ok;
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 6);
  auto text = ReadText(known_hosts_file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace zentora::ssh::testing
