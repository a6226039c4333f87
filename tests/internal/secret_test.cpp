/*
 * Checks a manager that seals strings under a master key kept in a file and opens them again. A
 * manager takes its key path from the constructor, an environment variable or the config folder,
 * and the key file comes into being when the first non-empty value is encrypted. Separate managers
 * share nothing but that file, so a second manager on the same path stands in for a later process.
 * Error texts are compared in full, so rewording one breaks these tests.
 */
#include "internal/secret/secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/encoding.h"
#include "base/paths.h"
#include "testlib/temp_dir.h"

namespace zentora::secret {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

void WriteFile(const std::filesystem::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

std::string ReadAll(const std::filesystem::path& p) { return paths::ReadFile(p).value(); }

// Text without the sealed prefix passes through decryption unchanged, outer blanks included.
// Neither that nor an empty value may create the key file, which is why its absence is checked
// last.
TEST(SecretTest, EmptyValueAndPlainReadsNeedNoKey) {
  TempDir dir;
  Manager m(dir / "key");
  EXPECT_EQ(m.EncryptString("").value(), "");
  EXPECT_EQ(m.DecryptString("  plain  ").value(), "  plain  ");
  EXPECT_FALSE(std::filesystem::exists(dir / "key"));
}

// Every non-empty value is sealed, including one that already looks like a
// stored ciphertext, so what is stored is always the sealed form and reads
// back as exactly the value that was given.
TEST(SecretTest, ValuesThatLookEncryptedAreSealedToo) {
  TempDir dir;
  Manager m(dir / "key");
  // Sealed by the same manager, so this value would decrypt under its key. Encrypting it must
  // still add a second layer, and one decryption must remove just that layer.
  const std::string real_ciphertext = m.EncryptString("inner").value();
  struct Case {
    const char* name;
    std::string value;
  };
  for (const auto& c : {Case{"prefix_and_junk", "enc:v1:abc"}, Case{"blank_then_prefix", "  enc:v1:abc"},
                        Case{"prefix_alone", "enc:v1:"}, Case{"a_real_ciphertext", real_ciphertext}}) {
    auto sealed = m.EncryptString(c.value);
    ASSERT_TRUE(sealed) << c.name;
    EXPECT_NE(*sealed, c.value) << c.name;
    EXPECT_TRUE(sealed->starts_with("enc:v1:")) << c.name;
    EXPECT_EQ(m.DecryptString(*sealed).value(), c.value) << c.name;
  }
}

TEST(SecretTest, RoundTripWithFreshNonceAndPrivateKeyFile) {
  TempDir dir;
  // Two missing folder levels make the manager create the parents itself.
  auto key = dir / "nested" / "deeper" / "key";
  Manager m(key);
  auto a = m.EncryptString("秘密 token").value();
  auto b = m.EncryptString("秘密 token").value();
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsEncrypted(a));
  EXPECT_EQ(m.DecryptString(a).value(), "秘密 token");
  // The prefix "enc:v1:" is 7 characters, so the rest is Base64. The text is 12 bytes in UTF-8
  // (two 3-byte characters and 6 ASCII ones), and sealing adds 28, giving 40.
  EXPECT_EQ(encoding::Base64Decode(a.substr(7))->size(), std::string("秘密 token").size() + 28);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // Masking with 0777 drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto text = ReadAll(key);
  // The key is stored as text: 32 bytes become 44 Base64 characters, and the newline makes 45.
  EXPECT_EQ(text.size(), 45u);
  EXPECT_EQ(text.back(), '\n');
  // A second manager (the next process) reads the same key.
  EXPECT_EQ(Manager(key).DecryptString(a).value(), "秘密 token");
}

struct CipherCase {
  std::string name;
  std::string value;
  std::string want_error;
};

TEST(SecretTest, MalformedCiphertexts) {
  TempDir dir;
  Manager m(dir / "key");
  auto good = m.EncryptString("hello").value();
  std::string flipped = good;
  // Index 10 lies past the 7-character prefix, and both letters belong to the Base64 alphabet. The
  // value therefore still decodes, and it is decryption that has to notice the change.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // The two errors split by length: up to 12 decoded bytes is a format error, from 13 on a
  // decryption error. The cut case removes 4 characters, a whole Base64 group, so 33 bytes become
  // 30 and decoding still succeeds.
  const CipherCase cases[] = {
      {"prefix alone", "enc:v1:", "密文格式无效"},
      {"not base64", "enc:v1:%%%%", "密文格式无效"},
      {"12 bytes", "enc:v1:" + encoding::Base64Encode(std::string(12, 'x')), "密文格式无效"},
      {"13 bytes", "enc:v1:" + encoding::Base64Encode(std::string(13, 'x')), "密文解密失败"},
      {"27 bytes", "enc:v1:" + encoding::Base64Encode(std::string(27, 'x')), "密文解密失败"},
      {"changed character", flipped, "密文解密失败"},
      {"cut", good.substr(0, good.size() - 4), "密文解密失败"},
  };
  for (const auto& c : cases) {
    auto got = m.DecryptString(c.value);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
  }
}

TEST(SecretTest, KeyFileForms) {
  std::string raw(32, '\0');
  // Gives the bytes 1, 8, 15 up to 218. None is whitespace, so trimming cannot shorten the raw
  // form, and byte 1 is outside the Base64 alphabet, so it cannot pass for encoded text.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<char>(i * 7 + 1);
  auto b64 = encoding::Base64Encode(raw);
  TempDir dir;
  // Encrypt under the canonical file, then read it back under every form.
  WriteFile(dir / "canonical", b64 + "\n");
  auto sealed = Manager(dir / "canonical").EncryptString("x").value();
  for (const auto& form : {b64, b64 + "\n", "  " + b64 + " \n\n", raw}) {
    WriteFile(dir / "form", form);
    EXPECT_EQ(Manager(dir / "form").DecryptString(sealed).value(), "x");
  }
  std::string not_b64(32, 'Z');
  // Thirty-two letters Z alone would be valid Base64 for 24 bytes. The '!' rules that reading out,
  // leaving only a raw 32-byte key.
  not_b64[5] = '!';
  WriteFile(dir / "raw32", not_b64);
  EXPECT_TRUE(Manager(dir / "raw32").EncryptString("x").has_value());

  struct Bad {
    std::string content;
    std::string error;
  };
  // 33 characters are neither a raw key nor a whole number of Base64 groups, and the last case
  // decodes properly but to 16 bytes instead of 32.
  for (const auto& bad :
       {Bad{"", "主密钥为空"}, Bad{" \n\t", "主密钥为空"}, Bad{std::string(33, 'Z'), "主密钥格式无效"},
        Bad{encoding::Base64Encode(std::string(16, 'k')), "主密钥格式无效"}}) {
    WriteFile(dir / "bad", bad.content);
    Manager m(dir / "bad");
    // The second call on the same manager must fail in the same way, so a failed load may not
    // leave behind a usable key.
    for (int call = 0; call < 2; ++call) {
      auto got = m.EncryptString("x");
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), bad.error);
    }
    EXPECT_EQ(ReadAll(dir / "bad"), bad.content);  // never replaced
  }
}

TEST(SecretTest, EnvironmentNamesKeyFileInMissingFolder) {
  TempDir dir;
  auto key = dir / "a" / "b" / "my.key";
  // The blanks around the path must be trimmed, or the key would not appear at the expected place.
  ScopedEnv env("ZENTORA_SECRET_KEY_FILE", ("  " + key.string() + "  ").c_str());
  Manager m;
  auto sealed = m.EncryptString("v").value();
  EXPECT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(Manager().DecryptString(sealed).value(), "v");
}

TEST(SecretTest, DefaultKeyFileLivesInConfigFolder) {
  TempDir home;
  ScopedEnv xdg("XDG_CONFIG_HOME", home.path().c_str());
  ASSERT_TRUE(Manager().EncryptString("v"));
  EXPECT_TRUE(std::filesystem::exists(home / "zentora" / "import-source.key"));
}

TEST(SecretTest, UnreadableKeyFileReportsTheSystemFailure) {
  TempDir dir;
  std::filesystem::create_directory(dir / "key");  // a folder where the file should be
  auto got = Manager(dir / "key").EncryptString("x");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("Is a directory"), std::string::npos) << got.error().Text();
}

// Many processes creating the key at the same moment end with one key that
// every one of them uses.
TEST(SecretTest, RacingProcessesShareOneKey) {
  TempDir dir;
  auto key = dir / "race" / "import-source.key";
  constexpr int kProcs = 8;
  int fds[kProcs][2];
  pid_t pids[kProcs];
  // The parent closes each write end before the next fork, so no later child inherits it. Reading
  // a pipe therefore ends as soon as its own child exits.
  for (int i = 0; i < kProcs; ++i) {
    ASSERT_EQ(::pipe(fds[i]), 0);
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      ::close(fds[i][0]);
      // Each child builds its own manager after the fork, so the key file is the only thing they
      // can agree through. It leaves by _exit, which skips the destructors and would otherwise
      // remove the shared folder.
      auto sealed = Manager(key).EncryptString("shared");
      std::string out = sealed ? *sealed : "ERR " + sealed.error().Text();
      (void)!::write(fds[i][1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[i][1]);
  }
  std::vector<std::string> sealed;
  for (int i = 0; i < kProcs; ++i) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[i][0], buf, sizeof buf)) > 0) out.append(buf, n);
    ::close(fds[i][0]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    sealed.push_back(out);
  }
  Manager reader(key);
  for (const auto& s : sealed) {
    // An "ERR " text has no sealed prefix, so it comes back as plain text and fails the comparison
    // below, which prints the child's error.
    auto plain = reader.DecryptString(s);
    ASSERT_TRUE(plain) << s;
    EXPECT_EQ(*plain, "shared");
  }
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(key.parent_path())) {
    if (e.path().filename().string().starts_with("import-source.key.tmp")) ++files;
  }
  EXPECT_EQ(files, 0);  // no temporary file left behind
}

}  // namespace
}  // namespace zentora::secret
