// SSH import sources: the address, key and path rules, and opening and
// browsing against a real loopback sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "binding/host.h"
#include "fs/fs_fixture.h"
#include "services/fs/ssh_import.h"
#include "services/fs/ssh_shared.h"
#include "testlib/skip.h"
#include "testlib/sshd.h"

namespace zentora::fs::testing {
namespace {

using zentora::testing::MakeKeyPair;
using zentora::testing::ReadText;
using zentora::testing::Sshd;
using zentora::testing::SshdOptions;

// ---------------------------------------------------------------- rules

struct AddressCase {
  std::string name;
  std::string host;
  int64_t port;
  std::string want;  // "host:port" in bracketed form, or the failure "code message"
};
std::ostream& operator<<(std::ostream& os, const AddressCase& c) { return os << c.name; }

std::string Describe(const Result<ssh::Endpoint>& r) {
  if (r) return r->String();
  auto coded = r.error().AsCoded();
  return coded ? std::to_string(coded->code) + " " + coded->message : r.error().Text();
}

class ImportAddress : public ::testing::TestWithParam<AddressCase> {};
TEST_P(ImportAddress, Resolves) {
  EXPECT_EQ(Describe(resolveSSHImportAddress(GetParam().host, GetParam().port)), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Hosts, ImportAddress,
                         ::testing::Values(AddressCase{"ipv4_port_0_is_22", "10.0.0.8", 0, "10.0.0.8:22"},
                                           AddressCase{"ipv4_with_port_field", " 10.0.0.8 ", 2200, "10.0.0.8:2200"},
                                           AddressCase{"bare_ipv6_gets_brackets", "fe80::1", 2222, "[fe80::1]:2222"},
                                           AddressCase{"own_port_wins", "files.example:2022", 22, "files.example:2022"},
                                           AddressCase{"bracketed_ipv6_with_port", "[fe80::1]:2200", 22,
                                                       "[fe80::1]:2200"},
                                           AddressCase{"scheme_ignores_port_field", "ssh://name", 2222, "name:22"},
                                           AddressCase{"scheme_with_port", "ssh://name:2022", 0, "name:2022"},
                                           AddressCase{"blank", "   ", 22, "1001 SSH 主机不能为空"},
                                           AddressCase{"broken_brackets", "[fe80::1", 22, "1001 SSH 主机地址无效"},
                                           AddressCase{"port_not_a_number", "host:abc", 22, "1001 SSH 主机地址无效"},
                                           AddressCase{"scheme_without_host", "ssh://", 22, "1004 实例连接地址无效"}),
                         [](const auto& info) { return info.param.name; });

class InstanceAddress : public ::testing::TestWithParam<AddressCase> {};
TEST_P(InstanceAddress, Resolves) { EXPECT_EQ(Describe(resolveSSHAddress(GetParam().host)), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(URLs, InstanceAddress,
                         ::testing::Values(AddressCase{"scheme_no_port", "ssh://10.0.0.5", 0, "10.0.0.5:22"},
                                           AddressCase{"host_and_port", "10.0.0.5:2222", 0, "10.0.0.5:2222"},
                                           AddressCase{"scheme_user_and_port", "ssh://root@10.0.0.5:30022", 0,
                                                       "10.0.0.5:30022"},
                                           AddressCase{"bare_ipv6", "fe80::1", 0, "[fe80::1]:22"},
                                           AddressCase{"blank", " ", 0, "1004 实例连接地址无效"},
                                           AddressCase{"bad_port", "10.0.0.5:99999", 0, "1004 实例连接地址无效"}),
                         [](const auto& info) { return info.param.name; });

struct PathCase {
  std::string name;
  std::string in;
  std::string want;
};
std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }
class AbsolutePaths : public ::testing::TestWithParam<PathCase> {};
TEST_P(AbsolutePaths, Normalise) { EXPECT_EQ(normalizeSSHAbsolutePath(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Paths, AbsolutePaths,
                         ::testing::Values(PathCase{"blank", "  ", "/"}, PathCase{"dot", ".", "/"},
                                           PathCase{"relative_gets_root", "a/b", "/a/b"},
                                           PathCase{"doubled_slashes", "//a//b/", "/a/b"},
                                           PathCase{"dots", "/a/./b/../c", "/a/c"},
                                           PathCase{"climbing_past_root", "/../../x", "/x"}),
                         [](const auto& info) { return info.param.name; });

TEST(SshWrappers, ImportErrorTexts) {
  auto auth = wrapSSHImportError(Error::Text("ssh: handshake failed: ssh: unable to authenticate, attempted methods "
                                             "[none password], no supported methods remain"),
                                 "SSH 连接失败，请检查账号或密钥");
  EXPECT_TRUE(IsCoded(Result<void>(std::unexpected(auth)), 1002,
                      "SSH 认证失败：请确认用户名正确、服务器 authorized_keys 已配置该私钥对应公钥；"
                      "如果服务器要求私钥后继续输入登录密码，请在私钥模式下填写账号密码"));
  auto blank = wrapSSHImportError(Error::Text("  "), "SSH 连接失败，请检查账号或密钥");
  EXPECT_TRUE(IsCoded(Result<void>(std::unexpected(blank)), 1002, "SSH 连接失败，请检查账号或密钥"));
  EXPECT_TRUE(wrapSSHImportError(Error::Cancelled(), "x").Is(ErrorKind::kCancelled));
  EXPECT_TRUE(wrapInstanceError(Error::DeadlineExceeded(), "x").Is(ErrorKind::kDeadlineExceeded));
  auto denied = wrapInstanceError(Error::Text("sftp: Permission Denied"), "SSH 文件服务不可用");
  EXPECT_TRUE(IsCoded(Result<void>(std::unexpected(denied)), 1002, "实例文件权限不足"));
  auto path = wrapSSHPathError(Error::Text(""), "获取 SSH 文件信息失败", "a//b");
  EXPECT_TRUE(IsCoded(Result<void>(std::unexpected(path)), 1002, "获取 SSH 文件信息失败：/a/b"));
}

TEST(SshWrappers, AutoTrustSetting) {
  EXPECT_TRUE(autoTrustHostKey(std::nullopt));
  for (const char* off : {"0", "n", "NO", " off ", "False"}) EXPECT_FALSE(autoTrustHostKey(std::string(off))) << off;
  for (const char* on : {"1", "yes", "on", "true", "anything", ""})
    EXPECT_TRUE(autoTrustHostKey(std::string(on))) << on;
}

struct AuthCase {
  std::string name;
  ImportSourceOptions options;
  std::string message;
};
std::ostream& operator<<(std::ostream& os, const AuthCase& c) { return os << c.name; }
class AuthRefusals : public ::testing::TestWithParam<AuthCase> {};
TEST_P(AuthRefusals, RefusedWithTheirText) {
  EXPECT_TRUE(IsCoded(buildSSHAuthMethods(GetParam().options), 1001, GetParam().message));
}
ImportSourceOptions Auth(std::string type, std::string password, std::string key = "", std::string pass = "") {
  ImportSourceOptions o;
  o.sshAuthType = std::move(type);
  o.sshPassword = std::move(password);
  o.sshPrivateKey = std::move(key);
  o.sshPassphrase = std::move(pass);
  return o;
}
INSTANTIATE_TEST_SUITE_P(
    Options, AuthRefusals,
    ::testing::Values(
        AuthCase{"blank_password", Auth("", "  "), "SSH 密码不能为空"},
        AuthCase{"unknown_type", Auth("kerberos", "pw"), "SSH 授权方式无效"},
        AuthCase{"blank_key", Auth("privatekey", "", " "), "SSH 私钥文件不能为空"},
        AuthCase{"missing_key_file", Auth("private_key", "", "/nonexistent/id_ed25519"), "SSH 私钥文件读取失败"},
        AuthCase{"key_text_that_is_no_key",
                 Auth("PrivateKey", "", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----"),
                 "SSH 私钥无效"}),
    [](const auto& info) { return info.param.name; });

TEST(SshKeys, EncryptedKeyNeedsItsPassphraseAndAFileIsReadWhole) {
  zentora::testing::TempDir dir;
  auto key = MakeKeyPair(dir.path(), "id_ed25519", "ed25519", "", "key pass");
  EXPECT_TRUE(IsCoded(buildSSHAuthMethods(Auth("privatekey", "", key.string())), 1001, "SSH 私钥需要口令"));
  EXPECT_TRUE(IsCoded(buildSSHAuthMethods(Auth("privatekey", "", key.string(), "wrong")), 1001, "SSH 私钥无效"));
  auto ok = buildSSHAuthMethods(Auth("privatekey", " pw ", key.string(), " key pass "));
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->methods().size(), 3u);
  EXPECT_EQ(ok->methods()[0].kind, ssh::AuthKind::kPublicKey);
  EXPECT_EQ(ok->methods()[1].kind, ssh::AuthKind::kPassword);
  EXPECT_EQ(ok->methods()[1].password, "pw");
  EXPECT_EQ(ok->methods()[2].kind, ssh::AuthKind::kKeyboardInteractive);
  // An empty file and one too large to be a key.
  WriteLocal(dir / "empty", "  \n");
  EXPECT_TRUE(IsCoded(readSSHPrivateKey((dir / "empty").string()), 1001, "SSH 私钥文件不能为空"));
  EXPECT_TRUE(IsCoded(readSSHPrivateKey("/dev/zero"), 1001, "SSH 私钥无效"));
}

// ---------------------------------------------------------------- sshd

// Answers the next open-file dialog as scripted and records what it asked.
class DialogHost final : public shell::Host {
 public:
  Result<std::vector<std::string>> answer = Fail(Error::Text(std::string(shell::kDialogCancelled)));
  shell::FileDialogOptions asked;
  void EmitJSON(std::string_view, std::string) override {}
  Result<std::vector<std::string>> OpenFileDialog(const shell::FileDialogOptions& o) override {
    asked = o;
    return answer;
  }
  Result<void> RevealPath(const std::string&, bool) override { return Ok(); }
  Result<void> OpenURL(const std::string&) override { return Ok(); }
  Result<void> OpenPath(const std::string&) override { return Ok(); }
  void Show() override {}
  void Quit() override {}
  void InvokeSync(std::function<void()> fn) override { fn(); }
};

TEST_F(FsServiceTest, PrivateKeyDialog) {
  // The desktop as the client hands it over: no application until one is
  // attached.
  auto desktop = std::make_shared<shell::HostRelay>();
  options_.host = desktop;
  auto none = svc().SelectSSHPrivateKeyFile();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "application not ready");

  auto host = std::make_shared<DialogHost>();
  desktop->Attach(host);
  auto cancelled = svc().SelectSSHPrivateKeyFile();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, "");
  EXPECT_EQ(host->asked.title, "选择 SSH 私钥文件");
  EXPECT_FALSE(host->asked.choose_directories);
  EXPECT_FALSE(host->asked.multiple);

  host->answer = std::vector<std::string>{"/home/u/.ssh/id_ed25519"};
  EXPECT_EQ(svc().SelectSSHPrivateKeyFile().value_or("?"), "/home/u/.ssh/id_ed25519");
  host->answer = Fail(Error::Text("portal failed"));
  auto failed = svc().SelectSSHPrivateKeyFile();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "portal failed");
}

class SshImportTest : public FsServiceTest {
 protected:
  void SetUp() override {
    FsServiceTest::SetUp();
    options_.known_hosts = std::make_shared<ssh::KnownHosts>(known_hosts_file());
    options_.settings = std::shared_ptr<appconfig::Store>(settings_.store.get(), [](appconfig::Store*) {});
    options_.ssh_handshake_timeout = 10s;
  }

  Sshd* StartServer(const SshdOptions& o = {}) {
    std::string why;
    servers_.push_back(Sshd::Start(o, &why));
    if (!servers_.back()) {
      servers_.pop_back();
      reason_ = why;
      return nullptr;
    }
    return servers_.back().get();
  }

  ImportSourceOptions PasswordSource(const Sshd& s, std::string path) {
    ImportSourceOptions o;
    o.sourceType = "ssh";
    o.sshHost = "127.0.0.1";
    o.sshPort = s.port();
    o.sshUsername = " alice ";
    o.sshPassword = "  secret pw  ";  // sent without the blanks
    o.sshPath = std::move(path);
    return o;
  }

  // Reads a whole stream and closes it.
  Result<std::string> Drain(ImportSourceStream& stream) {
    std::string out, buf(256 * 1024, '\0');
    while (true) {
      auto n = TRY(stream.reader->Read(buf.data(), buf.size()));
      if (n == 0) break;
      out.append(buf.data(), n);
    }
    TRY(stream.reader->Close());
    return out;
  }

  std::filesystem::path known_hosts_file() const { return local_ / "cfg" / "terminal_known_hosts"; }

  std::string reason_;
  std::vector<std::unique_ptr<Sshd>> servers_;
};

#define START_SSHD_OR_SKIP(var, ...)    \
  Sshd* var = StartServer(__VA_ARGS__); \
  if (!var) ZENTORA_SKIP("no loopback sshd: " + reason_)

TEST_F(SshImportTest, StreamsA64MiBFileAndClosingDisconnects) {
  START_SSHD_OR_SKIP(server);
  const std::string data = PatternBytes(64 * 1024 * 1024, 9);
  WriteLocal(server->home() / "data.bin", data);
  auto stream = svc().openSSHImportSource(ctx_, PasswordSource(*server, "~/data.bin"));
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  EXPECT_EQ(stream->size, 64 * 1024 * 1024);
  auto got = Drain(*stream);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(Sha256Hex(*got), Sha256Hex(data));
  // The server sees its session end (our socket closing; whether that
  // reads as a close or a reset depends on what was still in flight).
  EXPECT_TRUE(server->WaitForLog("Close session: user alice", 5s)) << server->Log();
}

struct OpenCase {
  std::string name;
  std::string path;          // "{home}" is replaced by the login folder
  std::string want_content;  // when it opens
  int64_t code = 0;          // when it fails
  std::string message;       // "{home}" replaced too
};
std::ostream& operator<<(std::ostream& os, const OpenCase& c) { return os << c.name; }

class SshImportPaths : public SshImportTest, public ::testing::WithParamInterface<OpenCase> {};

std::string Expand(std::string s, const std::filesystem::path& home) {
  for (size_t i; (i = s.find("{home}")) != std::string::npos;) s.replace(i, 6, home.string());
  return s;
}

TEST_P(SshImportPaths, OpensOrRefuses) {
  const auto& c = GetParam();
  START_SSHD_OR_SKIP(server);
  WriteLocal(server->home() / "a.txt", "in the login folder");
  WriteLocal(server->home() / "sub" / "b.txt", "below it");
  WriteLocal(server->home().parent_path() / "outside.txt", "next to it");
  WriteLocal(server->home() / "locked.txt", "secret");
  ::chmod((server->home() / "locked.txt").c_str(), 0);
  auto stream = svc().openSSHImportSource(ctx_, PasswordSource(*server, Expand(c.path, server->home())));
  if (c.code == 0) {
    ASSERT_TRUE(stream.has_value()) << stream.error().Text();
    auto got = Drain(*stream);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want_content);
  } else {
    EXPECT_TRUE(IsCoded(stream, c.code, Expand(c.message, server->home())));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SshImportPaths,
    ::testing::Values(OpenCase{"tilde_slash", "~/a.txt", "in the login folder", 0, ""},
                      OpenCase{"relative", "sub/b.txt", "below it", 0, ""},
                      OpenCase{"relative_climbing", "../outside.txt", "next to it", 0, ""},
                      OpenCase{"absolute", "{home}/sub/./b.txt", "below it", 0, ""},
                      OpenCase{"root", "/", "", 1001, "SSH 远端文件路径不能为空"},
                      OpenCase{"blank", "  ", "", 1001, "SSH 远端文件路径不能为空"},
                      OpenCase{"lone_tilde_is_a_folder", "~", "", 1001, "请选择 SSH 远端文件"},
                      OpenCase{"folder", "{home}/sub/", "", 1001, "请选择 SSH 远端文件"},
                      OpenCase{"missing", "~/nope.bin", "", 1001, "SSH 远端路径不存在：{home}/nope.bin"},
                      OpenCase{"permission_denied", "~/locked.txt", "", 1002, "permission denied：{home}/locked.txt"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SshImportTest, BrowsesFoldersInFolderForm) {
  START_SSHD_OR_SKIP(server);
  WriteLocal(server->home() / "data" / "x.bin", "12345");
  std::filesystem::create_directories(server->home() / "data" / "inner");
  auto o = PasswordSource(*server, "");
  auto listing = svc().browseSSHImportSource(ctx_, (server->home() / "data").string(), o);
  ASSERT_TRUE(listing.has_value()) << listing.error().Text();
  EXPECT_EQ(listing->path, (server->home() / "data").string() + "/");
  ASSERT_EQ(listing->infos.size(), 2u);
  for (const auto& item : listing->infos) {
    if (item.name == "x.bin") {
      EXPECT_EQ(item.size, 5);
      EXPECT_FALSE(item.isDir);
      EXPECT_GT(item.modTime.seconds, 0);
      EXPECT_EQ(item.createTime.seconds, item.modTime.seconds);
    } else {
      EXPECT_EQ(item.name, "inner");
      EXPECT_TRUE(item.isDir);
    }
  }
  auto root = svc().browseSSHImportSource(ctx_, "", o);
  ASSERT_TRUE(root.has_value()) << root.error().Text();
  EXPECT_EQ(root->path, "/");
  auto missing = svc().browseSSHImportSource(ctx_, "~/nope", o);
  EXPECT_TRUE(IsCoded(missing, 1001, "SSH 远端路径不存在：" + (server->home() / "nope").string()));
}

struct LoginCase {
  std::string name;
  SshdOptions server;
  std::string auth_type;
  std::string password;
  std::string key_type;  // "" for password mode
  std::string key_format;
  std::string passphrase;
  bool key_as_file;
  int64_t code;  // 0: the file opens
  std::string message;
};
std::ostream& operator<<(std::ostream& os, const LoginCase& c) { return os << c.name; }

class SshImportLogins : public SshImportTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(SshImportLogins, Opens) {
  const auto& c = GetParam();
  START_SSHD_OR_SKIP(server, c.server);
  WriteLocal(server->home() / "a.txt", "hello");
  auto o = PasswordSource(*server, "a.txt");
  o.sshAuthType = c.auth_type;
  o.sshPassword = c.password;
  if (!c.key_type.empty()) {
    auto key = MakeKeyPair(local_.path(), "id_" + c.name, c.key_type, c.key_format, c.passphrase);
    server->Authorize(ReadText(key.string() + ".pub"));
    o.sshPrivateKey = c.key_as_file ? key.string() : ReadText(key);
    o.sshPassphrase = c.passphrase;
  }
  auto stream = svc().openSSHImportSource(ctx_, o);
  if (c.code == 0) {
    ASSERT_TRUE(stream.has_value()) << stream.error().Text();
    EXPECT_EQ(Drain(*stream).value_or("?"), "hello");
  } else {
    EXPECT_TRUE(IsCoded(stream, c.code, c.message));
  }
}

const std::string kAuthText =
    "SSH 认证失败：请确认用户名正确、服务器 authorized_keys "
    "已配置该私钥对应公钥；如果服务器要求私钥后继续输入登录密码，"
    "请在私钥模式下填写账号密码";
const SshdOptions kDefault{};
const SshdOptions kKeyboardOnly{.password = false,
                                .keyboard_interactive = true,
                                .public_key = false,
                                .authentication_methods = "",
                                .host_key_type = "ed25519"};
const SshdOptions kKeyThenPassword{.authentication_methods = "publickey,password", .host_key_type = "ed25519"};

INSTANTIATE_TEST_SUITE_P(
    Matrix, SshImportLogins,
    ::testing::Values(
        LoginCase{"right_password", kDefault, "password", " secret pw ", "", "", "", false, 0, ""},
        LoginCase{"wrong_password", kDefault, "", "wrong", "", "", "", false, 1002, kAuthText},
        LoginCase{"keyboard_interactive_only", kKeyboardOnly, "", "secret pw", "", "", "", false, 0, ""},
        LoginCase{"ed25519_text", kDefault, "privatekey", "", "ed25519", "", "", false, 0, ""},
        LoginCase{"ed25519_encrypted_file", kDefault, "private_key", "", "ed25519", "", "key pass", true, 0, ""},
        LoginCase{"pem_rsa_encrypted_text", kDefault, "privatekey", "", "rsa", "PEM", "key pass", false, 0, ""},
        LoginCase{"pkcs8_ecdsa_file", kDefault, "privatekey", "", "ecdsa", "PKCS8", "", true, 0, ""},
        LoginCase{"key_then_password", kKeyThenPassword, "privatekey", "secret pw", "ed25519", "", "", true, 0, ""},
        LoginCase{"key_without_the_password_it_needs", kKeyThenPassword, "privatekey", "", "ed25519", "", "", true,
                  1002, kAuthText}),
    [](const auto& info) { return info.param.name; });

TEST_F(SshImportTest, HostKeySettingOffRefusesAndLeavesTheFileAlone) {
  START_SSHD_OR_SKIP(server);
  WriteLocal(server->home() / "a.txt", "x");
  ASSERT_TRUE(settings_.store->Set(ctx_, "terminal.auto_trust_host_key", " Off "));
  auto r = svc().openSSHImportSource(ctx_, PasswordSource(*server, "a.txt"));
  EXPECT_TRUE(IsCoded(r, 1002, "SSH 主机密钥尚未信任"));
  EXPECT_FALSE(std::filesystem::exists(known_hosts_file()));

  ASSERT_TRUE(settings_.store->Delete(ctx_, "terminal.auto_trust_host_key"));
  auto ok = svc().openSSHImportSource(ctx_, PasswordSource(*server, "a.txt"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  ASSERT_TRUE(ok->reader->Close());
  struct stat st {};
  ASSERT_EQ(::stat(known_hosts_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(known_hosts_file()), "[127.0.0.1]:" + std::to_string(server->port()) + " " +
                                              server->host_key_type() + " " + server->host_key_base64() + "\n");
}

TEST_F(SshImportTest, ChangedHostKeyRefusesBeforeAnyLogin) {
  START_SSHD_OR_SKIP(first);
  START_SSHD_OR_SKIP(second);
  WriteLocal(known_hosts_file(), "[127.0.0.1]:" + std::to_string(second->port()) + " " + first->host_key_type() + " " +
                                     first->host_key_base64() + "\n");
  auto r = svc().openSSHImportSource(ctx_, PasswordSource(*second, "a.txt"));
  EXPECT_TRUE(IsCoded(r, 1002, "SSH 主机密钥已变化，请核实实例身份后检查本地 known_hosts"));
  ASSERT_TRUE(second->WaitForLog("Connection closed by 127.0.0.1", 5s)) << second->Log();
  EXPECT_EQ(second->Log().find("userauth-request"), std::string::npos);
}

TEST_F(SshImportTest, NothingListeningIsAConnectionFailure) {
  int port;
  {
    zentora::testing::SilentListener gone;
    port = gone.port();
  }
  ImportSourceOptions o;
  o.sshHost = "127.0.0.1:" + std::to_string(port);
  o.sshUsername = "alice";
  o.sshPassword = "pw";
  o.sshPath = "/a";
  EXPECT_TRUE(IsCoded(svc().openSSHImportSource(ctx_, o), 1003, "SSH 连接失败，请稍后重试"));
  o.sshUsername = " ";
  EXPECT_TRUE(IsCoded(svc().openSSHImportSource(ctx_, o), 1001, "SSH 用户名不能为空"));
}

TEST_F(SshImportTest, CancellingAgainstASilentServerIsPromptAndUnwrapped) {
  zentora::testing::SilentListener silent;
  ImportSourceOptions o;
  o.sshHost = "127.0.0.1";
  o.sshPort = silent.port();
  o.sshUsername = "alice";
  o.sshPassword = "pw";
  o.sshPath = "/a";
  auto scope = ctx_.Child();
  auto open = std::async(std::launch::async, [&, c = scope.ctx()] { return svc().openSSHImportSource(c, o); });
  for (int i = 0; i < 5000 && silent.accepted() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(silent.accepted(), 1);
  // Without the cancel the open would wait out the 15 s handshake limit.
  scope.Cancel();
  ASSERT_EQ(open.wait_for(5s), std::future_status::ready);
  auto r = open.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled)) << r.error().Text();
}

TEST_F(SshImportTest, AStreamWhoseServerFallsSilentEndsWithATimeout) {
  options_.stall_limit = 400ms;
  START_SSHD_OR_SKIP(server);
  WriteLocal(server->home() / "big.bin", PatternBytes(16 * 1024 * 1024, 4));
  auto stream = svc().openSSHImportSource(ctx_, PasswordSource(*server, "big.bin"));
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  std::string buf(64 * 1024, '\0');
  ASSERT_TRUE(stream->reader->Read(buf.data(), buf.size()).has_value());
  server->PauseSessions();
  Result<size_t> n = size_t{1};
  for (int i = 0; i < 1000 && n && *n > 0; ++i) n = stream->reader->Read(buf.data(), buf.size());
  server->ResumeSessions();
  EXPECT_TRUE(IsCoded(n, 1003, "请求超时，请稍后再试"));
  (void)stream->reader->Close();
}

TEST_F(SshImportTest, CancellingTheOpeningContextEndsAStreamRead) {
  START_SSHD_OR_SKIP(server);
  WriteLocal(server->home() / "big.bin", PatternBytes(16 * 1024 * 1024, 5));
  auto ctx = ctx_.Child();
  auto stream = svc().openSSHImportSource(ctx, PasswordSource(*server, "big.bin"));
  ASSERT_TRUE(stream.has_value()) << stream.error().Text();
  std::string buf(64 * 1024, '\0');
  ASSERT_TRUE(stream->reader->Read(buf.data(), buf.size()).has_value());
  server->PauseSessions();
  auto reading = std::async(std::launch::async, [&] {
    Result<size_t> n = size_t{1};
    for (int i = 0; i < 1000 && n && *n > 0; ++i) n = stream->reader->Read(buf.data(), buf.size());
    return n;
  });
  ctx.Cancel();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  server->ResumeSessions();
  auto n = reading.get();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrorKind::kCancelled)) << n.error().Text();
  (void)stream->reader->Close();
}

}  // namespace
}  // namespace zentora::fs::testing
