/*
 * Drives the setting service over a real database in a temporary folder, checking both what a call
 * returns and the raw text it leaves in the store. The fixture opens the database, builds a store
 * on it and hands out new services that share that store, so what one service writes the next one
 * sees. Many tests put raw text in the store, call the service, then read the raw text back. Later
 * tests reach the service through its shell binding with JSON arguments, or use the typed setting
 * readers directly on the store.
 */
#include "services/setting/setting_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/paths.h"
#include "base/strings.h"
#include "internal/appconfig/settings.h"
#include "internal/secret/secret.h"
#include "testlib/temp_dir.h"

namespace zentora::setting {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Members are built from top to bottom, and both environment overrides read dir_, so dir_ has to
// stay first. Destruction runs the other way: the store goes before the database it was built on,
// and the folder goes last, after the database object is gone.
class SettingServiceTest : public ::testing::Test {
 protected:
  // The order is fixed, since the store is built from queries over the database just opened.
  void SetUp() override {
    db_ = db::OpenAt(ctx_, dir_ / "data.db").value();
    store_ = appconfig::Store::New(ctx_, db::Queries(*db_), clock_).value();
  }
  // Gives a new service over the same store and clock, so calling it twice in a test acts like a
  // restart that keeps its data.
  std::unique_ptr<SettingService> Service() { return SettingService::New("zentora", store_, clock_).value(); }
  // Reads the raw text past the service's own parsing and repair. An unset key comes back as
  // "<absent>", which keeps it apart from a key stored as an empty string.
  std::string Stored(const std::string& key) { return store_->Get(key).value_or("<absent>"); }

  TempDir dir_;
  // Both variables point into the temporary folder. That is why the default download folder is
  // expected at dir_ / "Downloads" and the legacy selection file is placed under dir_ / "config".
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_ / "config").c_str()};
  ScopedEnv home_{"HOME", dir_.path().c_str()};
  Context ctx_ = Context::Background();
  FakeClock clock_;
  std::unique_ptr<db::Database> db_;
  std::shared_ptr<appconfig::Store> store_;
};

// Reading preferences also writes: the keys are unset before the call, and afterwards each holds
// its default as text, such as "5" for the number and "true" or "false" for a flag.
TEST_F(SettingServiceTest, PreferencesOnEmptyTableWriteTheSixDefaults) {
  auto p = Service()->GetPreferences(ctx_).value();
  EXPECT_EQ(p.theme, "system");
  EXPECT_EQ(p.downloadDir, (dir_ / "Downloads").string());
  EXPECT_EQ(p.transferConcurrency, 5);
  EXPECT_TRUE(p.autoResumeTransfers);
  EXPECT_TRUE(p.autoTrustHostKey);
  EXPECT_FALSE(p.developerMode);
  EXPECT_EQ(Stored("setting.theme"), "system");
  EXPECT_EQ(Stored("setting.download_dir"), (dir_ / "Downloads").string());
  EXPECT_EQ(Stored("setting.transfer_concurrency"), "5");
  EXPECT_EQ(Stored("setting.transfer_auto_resume"), "true");
  EXPECT_EQ(Stored("terminal.auto_trust_host_key"), "true");
  EXPECT_EQ(Stored("setting.developer_mode"), "false");
}

// One raw value put in the store and the raw value expected there after a read. Where the two are
// equal, the value was accepted and its spelling left alone.
struct RepairCase {
  std::string key;
  std::string stored;
  std::string want_stored;  // after GetPreferences
};

// The rows share one store, so values from earlier rows stay behind, but a row looks only at its
// own key. A good value is not rewritten in a tidier form: " 3 " keeps its spaces and "YES" its
// capitals. A bad one is replaced by the default, so "6" becomes "5" and "Dark", with its capital,
// becomes "system".
TEST_F(SettingServiceTest, PreferencesRepairBadValuesAndKeepGoodOnes) {
  const RepairCase cases[] = {
      {"setting.theme", "Dark", "system"},
      {"setting.theme", "dark", "dark"},
      {"setting.transfer_concurrency", " 3 ", " 3 "},
      {"setting.transfer_concurrency", "0", "5"},
      {"setting.transfer_concurrency", "6", "5"},
      {"setting.transfer_concurrency", "many", "5"},
      {"setting.transfer_auto_resume", "YES", "YES"},
      {"setting.transfer_auto_resume", "perhaps", "true"},
      {"setting.developer_mode", "perhaps", "false"},
      {"setting.developer_mode", "On", "On"},
      {"setting.download_dir", "   ", (dir_ / "Downloads").string()},
  };
  auto svc = Service();
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->Set(ctx_, c.key, c.stored));
    ASSERT_TRUE(svc->GetPreferences(ctx_));
    EXPECT_EQ(Stored(c.key), c.want_stored) << c.key << "=" << c.stored;
  }
  // The table compares stored text only. This shows that the untouched " 3 " also reaches the
  // caller as the number 3.
  ASSERT_TRUE(store_->Set(ctx_, "setting.transfer_concurrency", " 3 "));
  EXPECT_EQ(svc->GetPreferences(ctx_)->transferConcurrency, 3);
  // Reading the single flag repairs it as well: "junk" reads as false and the stored text turns
  // into "false", with no GetPreferences call in between.
  ASSERT_TRUE(store_->Set(ctx_, "setting.developer_mode", "junk"));
  EXPECT_FALSE(svc->IsDeveloperModeEnabled(ctx_));
  EXPECT_EQ(Stored("setting.developer_mode"), "false");
}

// Text setters trim first, then check, then store the trimmed form, so "  dark " is stored as
// "dark". Case is not folded, which is why "Dark" is refused.
TEST_F(SettingServiceTest, SettersValidate) {
  auto svc = Service();
  ASSERT_TRUE(svc->SetTheme(ctx_, "  dark "));
  EXPECT_EQ(Stored("setting.theme"), "dark");
  EXPECT_EQ(svc->SetTheme(ctx_, "Dark").error().Text(), "invalid theme");
  EXPECT_EQ(svc->SetDownloadDir(ctx_, "   ").error().Text(), "download path is empty");
  ASSERT_TRUE(svc->SetDownloadDir(ctx_, "  /data/dl  "));
  EXPECT_EQ(Stored("setting.download_dir"), "/data/dl");
  // A read replaces a number out of range by the default, but a setter reports it: 0 and 6 are
  // errors here and do not turn into 5.
  EXPECT_EQ(svc->SetTransferConcurrency(ctx_, 0).error().Text(), "invalid concurrency value");
  EXPECT_EQ(svc->SetTransferConcurrency(ctx_, 6).error().Text(), "invalid concurrency value");
  ASSERT_TRUE(svc->SetTransferConcurrency(ctx_, 2));
  EXPECT_EQ(Stored("setting.transfer_concurrency"), "2");
  ASSERT_TRUE(svc->SetAutoTrustHostKey(ctx_, false));
  EXPECT_EQ(Stored("terminal.auto_trust_host_key"), "false");
  // Compared as a literal, so this line has to change together with the version the service
  // reports.
  EXPECT_EQ(svc->GetAppVersion(), "3.1.2");
}

struct DownloadDirCase {
  const char* name;
  // A std::string and not a C string, because one case has a NUL in the middle and its full length
  // must reach the setter.
  std::string path;
  std::string want_error;  // empty: stored trimmed
};
// GoogleTest prints a failing parameter through this operator; without it the struct would show up
// as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const DownloadDirCase& c) { return os << c.name; }

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would not do, as it
// derives from ::testing::Test itself and the class would then have two such bases.
class DownloadDirInput : public SettingServiceTest, public ::testing::WithParamInterface<DownloadDirCase> {};

// Only an absolute folder path is stored; anything looser is refused with a
// text that says why, and the stored folder stays.
TEST_P(DownloadDirInput, StoresOnlyAbsolutePaths) {
  const auto& c = GetParam();
  auto svc = Service();
  // Puts a known folder in place first, so that a refused path can be shown to leave it alone.
  // With an unset key, "unchanged" would prove less.
  ASSERT_TRUE(svc->SetDownloadDir(ctx_, "/data/earlier"));
  auto r = svc->SetDownloadDir(ctx_, c.path);
  if (c.want_error.empty()) {
    ASSERT_TRUE(r) << r.error().Text();
    // The expected text is trimmed here, not in the table: " /data/dl " has to be stored as
    // "/data/dl", while the space inside "My Downloads" stays.
    EXPECT_EQ(Stored("setting.download_dir"), std::string(strings::TrimSpace(c.path)));
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want_error);
    EXPECT_EQ(Stored("setting.download_dir"), "/data/earlier");
  }
}

// The NUL case passes a length of 9: seven bytes of "/data/d", the NUL, then "l". Without the
// length the string would end at the NUL and become "/data/d", an acceptable path. The lambda
// turns the case names into test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SettingServiceTest, DownloadDirInput,
    ::testing::Values(DownloadDirCase{"absolute", " /data/dl ", ""},
                      DownloadDirCase{"absolute_with_spaces_inside", "/home/u/My Downloads", ""},
                      DownloadDirCase{"relative", "Downloads", "download path must be an absolute path"},
                      DownloadDirCase{"dot_relative", "./dl", "download path must be an absolute path"},
                      DownloadDirCase{"home_shorthand", "~/Downloads", "download path must be an absolute path"},
                      DownloadDirCase{"holds_nul", std::string("/data/d\0l", 9),
                                      "download path must not contain a NUL character"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WindowSizeCase {
  const char* name;
  // 64 bits wide so that a case can hand the largest int64_t value to the setter.
  int64_t width, height;
  std::string want_stored;
};
std::ostream& operator<<(std::ostream& os, const WindowSizeCase& c) { return os << c.name; }

class WindowSizeInput : public SettingServiceTest, public ::testing::WithParamInterface<WindowSizeCase> {};

// A size beyond any screen is clamped to 16384 on each side, both when it is
// stored and when an earlier version's value is read back.
TEST_P(WindowSizeInput, ClampsToASaneRange) {
  const auto& c = GetParam();
  auto svc = Service();
  // First the clamp on writing. Each side is clamped on its own, so 100000 by 900 is stored as
  // 16384 by 900.
  ASSERT_TRUE(svc->SetWindowSize(ctx_, c.width, c.height));
  EXPECT_EQ(Stored("setting.window_size"), c.want_stored);
  // Then the clamp on reading. The raw size goes straight into the store, past the setter;
  // otherwise the value read back would already have been cut down.
  ASSERT_TRUE(store_->Set(
      ctx_, "setting.window_size",
      "{\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height) + ",\"hasSize\":true}"));
  auto read = svc->GetWindowSize();
  // The expected numbers come from the same JSON text that was compared above, so a case states
  // its result once for both halves.
  auto want = json::Decode<WindowSize>(c.want_stored).value();
  EXPECT_TRUE(read.hasSize);
  EXPECT_EQ(read.width, want.width);
  EXPECT_EQ(read.height, want.height);
}

INSTANTIATE_TEST_SUITE_P(
    SettingServiceTest, WindowSizeInput,
    ::testing::Values(WindowSizeCase{"ordinary", 1400, 900, R"({"width":1400,"height":900,"hasSize":true})"},
                      WindowSizeCase{"largest_kept", 16384, 16384, R"({"width":16384,"height":16384,"hasSize":true})"},
                      WindowSizeCase{"wide_clamped", 100000, 900, R"({"width":16384,"height":900,"hasSize":true})"},
                      WindowSizeCase{"absurd_clamped", 9223372036854775807, 2147483648,
                                     R"({"width":16384,"height":16384,"hasSize":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A size that is too small is no error: the setter reports success and stores nothing. Here 879 by
// 600 falls on its width, since a height of 600 is accepted further down beside a width of 900.
TEST_F(SettingServiceTest, WindowSizeBelowMinimumIsIgnored) {
  auto svc = Service();
  ASSERT_TRUE(svc->SetWindowSize(ctx_, 879, 600));
  EXPECT_EQ(Stored("setting.window_size"), "<absent>");
  // A height of 500 makes the whole stored size count as missing. The width comes back as 0, not
  // as the 1000 that was stored.
  ASSERT_TRUE(store_->Set(ctx_, "setting.window_size", R"({"width":1000,"height":500,"hasSize":true})"));
  auto size = svc->GetWindowSize();
  EXPECT_FALSE(size.hasSize);
  EXPECT_EQ(size.width, 0);
  ASSERT_TRUE(svc->SetWindowSize(ctx_, 1200, 800));
  EXPECT_EQ(Stored("setting.window_size"), R"({"width":1200,"height":800,"hasSize":true})");
  // The stored hasSize is not what decides. 900 by 600 is a usable size, so the read says true
  // although the text says false.
  ASSERT_TRUE(store_->Set(ctx_, "setting.window_size", R"({"width":900,"height":600,"hasSize":false})"));
  EXPECT_TRUE(svc->GetWindowSize().hasSize);
  // Text that is not JSON reads as no size and raises no error, since this getter returns a plain
  // value.
  ASSERT_TRUE(store_->Set(ctx_, "setting.window_size", "junk"));
  EXPECT_FALSE(svc->GetWindowSize().hasSize);
}

struct SelectionCase {
  std::string name;
  std::string scope;
  int64_t team;
  std::string want_stored;  // empty: the call fails with "invalid scope id"
};

// Scope names are trimmed but matched by exact case. "Team" is therefore not an error; it falls
// back to personal, and its id 7 becomes 0. The exact name "team" with id 0 is refused, because no
// team is named.
TEST_F(SettingServiceTest, SelectionTable) {
  const SelectionCase cases[] = {
      {"personal drops team", "personal", 5,
       R"({"scopeType":"personal","teamId":0,"domain":2,"line":"","hasSelection":true})"},
      {"team needs an id", "team", 0, ""},
      {"case matters", "Team", 7, R"({"scopeType":"personal","teamId":0,"domain":2,"line":"","hasSelection":true})"},
      {"empty is personal", "", 0, R"({"scopeType":"personal","teamId":0,"domain":2,"line":"","hasSelection":true})"},
      {"trimmed course", " course ", 9,
       R"({"scopeType":"course","teamId":9,"domain":2,"line":"","hasSelection":true})"},
      {"instance", "instance", 4, R"({"scopeType":"instance","teamId":4,"domain":2,"line":"","hasSelection":true})"},
  };
  auto svc = Service();
  for (const auto& c : cases) {
    auto got = svc->SetSelection(ctx_, c.scope, c.team, 2, "");
    if (c.want_stored.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), "invalid scope id") << c.name;
      // There is no new text to compare after a refusal; the key still holds what the previous
      // successful row stored.
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(Stored("setting.selection"), c.want_stored) << c.name;
  }
  // The last row was also the last write, so reading back has to give instance 4.
  auto sel = svc->GetSelection();
  EXPECT_EQ(sel.scopeType, "instance");
  EXPECT_EQ(sel.teamId, 4);
}

// An unknown scope in the store is read as personal and its id 3 is dropped to 0. Domain, line and
// hasSelection come through unchanged, so one bad part does not cost the whole selection.
TEST_F(SettingServiceTest, StoredSelectionReadAsValidScope) {
  ASSERT_TRUE(store_->Set(ctx_, "setting.selection",
                          R"({"scopeType":"galaxy","teamId":3,"domain":4,"line":"L","hasSelection":true})"));
  auto sel = Service()->GetSelection();
  EXPECT_EQ(sel.scopeType, "personal");
  EXPECT_EQ(sel.teamId, 0);
  EXPECT_EQ(sel.domain, 4);
  EXPECT_EQ(sel.line, "L");
  EXPECT_TRUE(sel.hasSelection);
}

TEST_F(SettingServiceTest, CorruptStoredSelectionDoesNotStopStartUp) {
  ASSERT_TRUE(store_->Set(ctx_, "setting.selection", "{broken"));
  // Calls New directly instead of the Service helper, so a failure can be reported with its text.
  // Selection text that does not parse counts as no selection.
  auto svc = SettingService::New("zentora", store_, clock_);
  ASSERT_TRUE(svc) << svc.error().Text();
  EXPECT_FALSE((*svc)->GetSelection().hasSelection);
}

// With nothing stored, the selection is taken from the file, written to the store, and the file is
// removed. The second half puts a different file in the same place to show that the store then
// wins.
TEST_F(SettingServiceTest, LegacySelectionFileIsMigratedOnce) {
  // Lies under the XDG_CONFIG_HOME that the fixture points at its own folder, so no real user's
  // file is touched.
  auto legacy = dir_ / "config" / "zentora" / "settings" / "selection.json";
  std::filesystem::create_directories(legacy.parent_path());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the service looks for it.
  std::ofstream(legacy) << R"({"scopeType":"team","teamId":8,"domain":3,"line":"https://l","hasSelection":true})";
  auto sel = Service()->GetSelection();
  EXPECT_EQ(sel.teamId, 8);
  EXPECT_FALSE(std::filesystem::exists(legacy));
  EXPECT_NE(Stored("setting.selection").find("\"teamId\":8"), std::string::npos);

  // With a stored selection the file is neither read nor removed.
  std::ofstream(legacy) << R"({"scopeType":"team","teamId":99})";
  // The new file says team 99, so getting 8 proves the answer came from the store.
  EXPECT_EQ(Service()->GetSelection().teamId, 8);
  EXPECT_TRUE(std::filesystem::exists(legacy));
}

// A null store is a legal argument and shows up differently by call. Preferences and profile lists
// return an error, while the flag and the window size, which have no error to return, fall back to
// false and to no size.
TEST_F(SettingServiceTest, NoStore) {
  auto svc = SettingService::New("", nullptr).value();
  EXPECT_EQ(svc->GetPreferences(ctx_).error().Text(), "config store is not initialized");
  EXPECT_EQ(svc->ListImportSourceProfiles("s3").error().Text(), "config store is not initialized");
  EXPECT_FALSE(svc->IsDeveloperModeEnabled(ctx_));
  EXPECT_FALSE(svc->GetWindowSize().hasSize);
  // Reports success although there is nowhere to keep the selection; the read on the next line
  // still gives personal.
  EXPECT_TRUE(svc->SetSelection(ctx_, "team", 1, 1, ""));
  EXPECT_EQ(svc->GetSelection().scopeType, "personal");
}

// Goes through three states of the picker: none set, which is an error; one that the user cancels,
// which gives an empty path; and one that returns a folder.
TEST_F(SettingServiceTest, FolderDialog) {
  auto svc = Service();
  EXPECT_EQ(svc->SelectDownloadDir().error().Text(), "application not ready");
  // Tells the service which picker errors mean a cancel. Those become a successful empty string,
  // so the caller can tell "nothing chosen" from a real failure.
  auto cancelled = [](const Error& e) { return e.Text().find("cancelled by user") != std::string::npos; };
  svc->SetFolderPicker(
      [](const FolderDialogOptions&) -> Result<std::string> { return Fail(Error::Text("dialog cancelled by user")); },
      cancelled);
  EXPECT_EQ(svc->SelectDownloadDir().value(), "");
  std::string title;
  svc->SetFolderPicker(
      [&](const FolderDialogOptions& o) -> Result<std::string> {
        title = o.title;
        return std::string("/home/u/dl");
      },
      cancelled);
  EXPECT_EQ(svc->SelectDownloadDir().value(), "/home/u/dl");
  EXPECT_EQ(title, "选择下载目录");
  // Choosing a folder does not save it. Storing the choice takes a separate SetDownloadDir call.
  EXPECT_EQ(Stored("setting.download_dir"), "<absent>");
}

// ------------------------------------------------------------ profiles

ImportSourceProfile S3(std::string bucket, std::string ak = "", std::string sk = "") {
  ImportSourceProfile p;
  p.SourceType = "s3";
  p.S3Endpoint = "https://s3.example";
  p.S3Bucket = std::move(bucket);
  p.S3AccessKeyID = std::move(ak);
  p.S3SecretAccessKey = std::move(sk);
  return p;
}

// The kind is " SSH " with spaces and capitals, so saving a profile made here also tests that the
// kind is trimmed and put in lower case. The defaults suit password login; other login types pass
// their own key.
ImportSourceProfile SSH(std::string auth, std::string password = "pw", std::string key = "") {
  ImportSourceProfile p;
  p.SourceType = " SSH ";
  p.SSHHost = "10.0.0.1";
  p.SSHUsername = "root";
  p.SSHAuthType = std::move(auth);
  p.SSHPassword = std::move(password);
  p.SSHPrivateKey = std::move(key);
  return p;
}

struct ProfileCase {
  std::string name;
  ImportSourceProfile profile;
  std::string want_error;
};

// Each row breaks one rule of an otherwise valid profile and expects that rule's exact text, which
// is what the user gets to see.
TEST_F(SettingServiceTest, ProfileValidationTexts) {
  // The helpers have no parameter for the port, the kind or the SSH host, so these three start
  // valid and are spoiled in one field.
  auto port_high = SSH("password");
  port_high.SSHPort = 70000;
  auto kind_bad = S3("b");
  kind_bad.SourceType = "ftp";
  auto no_host = SSH("password");
  no_host.SSHHost = " ";
  const ProfileCase cases[] = {
      {"kind", kind_bad, "导入配置类型无效"},
      {"no bucket", S3(""), "S3 Endpoint 和 Bucket 不能为空"},
      {"ak without sk", S3("b", "AK", ""), "S3 AK/SK 需要同时填写"},
      {"sk without ak", S3("b", "", "SK"), "S3 AK/SK 需要同时填写"},
      {"no host", no_host, "SSH 主机和用户名不能为空"},
      {"empty password", SSH("password", ""), "SSH 密码不能为空"},
      {"blank key", SSH("privateKey", "", "  "), "SSH 私钥文件不能为空"},
      {"auth type case", SSH("PrivateKey", "", "k"), "SSH 授权方式无效"},
      {"port above 65535", port_high, "SSH 端口无效"},
  };
  auto svc = Service();
  for (const auto& c : cases) {
    auto got = svc->SaveImportSourceProfile(ctx_, c.profile);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want_error) << c.name;
  }
  // The refused S3 rows leave no list behind, not even an empty one.
  EXPECT_EQ(Stored("import.profiles.s3"), "<absent>");
}

// Follows two profiles from saving through the raw store to listing. Gaps are filled on saving:
// the name comes from the bucket or from user@host, port 0 becomes 22, and an empty login type
// becomes "password".
TEST_F(SettingServiceTest, ProfilesAreCompletedEncryptedAndListedInPlain) {
  auto svc = Service();
  auto s3 = svc->SaveImportSourceProfile(ctx_, S3("bucket-a", "AK", "SK")).value();
  EXPECT_EQ(s3.Name, "bucket-a");
  // A profile saved without an ID gets one made of 24 lower-case hexadecimal digits.
  EXPECT_EQ(s3.ID.size(), 24u);
  EXPECT_EQ(s3.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The caller gets the plain secret back; encryption applies to the stored copy.
  EXPECT_EQ(s3.S3SecretAccessKey, "SK");

  auto ssh = SSH("");
  ssh.SSHPort = 0;
  ssh.SSHPassphrase = "pp";
  auto saved = svc->SaveImportSourceProfile(ctx_, ssh).value();
  EXPECT_EQ(saved.Name, "root@10.0.0.1");
  EXPECT_EQ(saved.SSHPort, 22);
  EXPECT_EQ(saved.SSHAuthType, "password");
  EXPECT_EQ(saved.SourceType, "ssh");

  // Read raw from the store, because listing decrypts and would hide how the secrets are kept.
  auto raw = json::Parse(Stored("import.profiles.ssh")).value();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_TRUE(raw[0]["sshPassword"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_TRUE(raw[0]["sshPassphrase"].get<std::string>().starts_with("enc:v1:"));
  // An empty secret stays an empty string and is not encrypted. The host is no secret and is
  // stored as plain text.
  EXPECT_EQ(raw[0]["sshPrivateKey"], "");
  EXPECT_EQ(raw[0]["sshHost"], "10.0.0.1");

  auto listed = svc->ListImportSourceProfiles(" SSH ").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].SSHPassword, "pw");
  EXPECT_EQ(listed[0].SSHPassphrase, "pp");
}

// A secret that happens to begin like a stored ciphertext is encrypted like
// any other, and the kind's list still reads.
TEST_F(SettingServiceTest, SecretThatLooksEncryptedIsStillEncryptedAndListed) {
  auto svc = Service();
  // Plain text that merely starts with the ciphertext prefix. If saving took the prefix as proof
  // of encryption, this secret would be stored as it stands.
  const std::string look_alike = "enc:v1:not-a-ciphertext";
  ASSERT_TRUE(svc->SaveImportSourceProfile(ctx_, SSH("password", look_alike)));
  // The two leading spaces belong to the secret. Listing has to return them, so secrets are not
  // trimmed the way other text is.
  ASSERT_TRUE(svc->SaveImportSourceProfile(ctx_, S3("bucket", "AK", "  enc:v1:AAAA")));

  auto raw = json::Parse(Stored("import.profiles.ssh")).value();
  auto stored = raw[0]["sshPassword"].get<std::string>();
  // Both checks are needed: the prefix alone would also be true of the unencrypted text.
  EXPECT_NE(stored, look_alike);
  EXPECT_TRUE(stored.starts_with("enc:v1:"));

  auto ssh = svc->ListImportSourceProfiles("ssh");
  ASSERT_TRUE(ssh) << ssh.error().Text();
  EXPECT_EQ(ssh->at(0).SSHPassword, look_alike);
  auto s3 = svc->ListImportSourceProfiles("s3");
  ASSERT_TRUE(s3) << s3.error().Text();
  EXPECT_EQ(s3->at(0).S3SecretAccessKey, "  enc:v1:AAAA");
}

// Saves 51 profiles against a cap of 50, then uses the full list to check saving again, a caller's
// own ID and deletion.
TEST_F(SettingServiceTest, ProfileCapResaveAndDelete) {
  auto svc = Service();
  std::string first_id;
  for (int i = 0; i < 51; ++i) {
    auto p = svc->SaveImportSourceProfile(ctx_, S3("b" + std::to_string(i))).value();
    if (i == 0) first_id = p.ID;
    // Moves the clock so that each profile has its own time. With equal times, newest first would
    // have no meaning and the test could not say which one has to go.
    clock_.Advance(std::chrono::seconds(1));
  }
  auto list = svc->ListImportSourceProfiles("s3").value();
  ASSERT_EQ(list.size(), 50u);
  // The newest comes first: b0 to b50 are 51 saves, so b0 is gone and b1 is the oldest one left.
  EXPECT_EQ(list.front().Name, "b50");
  EXPECT_EQ(list.back().Name, "b1");  // the oldest went

  // Saving under a known ID replaces that entry and moves it to the front, so the count stays at
  // 50. The creation time sent by the caller, here 1, is ignored and the stored one kept.
  auto again = list.back();
  int64_t created = again.CreatedAt;
  again.S3Region = "cn-1";
  again.CreatedAt = 1;
  auto resaved = svc->SaveImportSourceProfile(ctx_, again).value();
  EXPECT_EQ(resaved.CreatedAt, created);
  list = svc->ListImportSourceProfiles("s3").value();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().ID, again.ID);
  EXPECT_EQ(list.front().S3Region, "cn-1");

  // An ID that is not in the list is kept as given. This adds an entry to a full list, so the
  // oldest drops out and the count stays at 50, which the delete checks below build on.
  auto foreign = S3("foreign");
  foreign.ID = "my-own-id";
  EXPECT_EQ(svc->SaveImportSourceProfile(ctx_, foreign).value().ID, "my-own-id");

  EXPECT_EQ(svc->DeleteImportSourceProfile(ctx_, "s3", "  ").error().Text(), "配置 ID 不能为空");
  // An unknown ID is no error: the call returns the list with all 50 entries.
  EXPECT_EQ(svc->DeleteImportSourceProfile(ctx_, "s3", "unknown").value().size(), 50u);
  // The ID is trimmed before it is matched, so this finds "my-own-id" and leaves 49.
  auto rest = svc->DeleteImportSourceProfile(ctx_, "s3", " my-own-id ").value();
  EXPECT_EQ(rest.size(), 49u);
}

TEST_F(SettingServiceTest, UndecryptableProfileFailsListingButNotSaveOrDelete) {
  auto svc = Service();
  auto kept = svc->SaveImportSourceProfile(ctx_, S3("kept", "AK", "SK")).value();
  // A profile sealed under a key this process does not have.
  secret::Manager stranger(dir_ / "other.key");
  // Copies the good entry, then changes its ID and secret. The two entries are otherwise alike, so
  // the ciphertext is what makes the second one unreadable.
  auto foreign = json::Parse(Stored("import.profiles.s3")).value();
  auto lost = foreign[0];
  lost["id"] = "lost";
  lost["s3SecretAccessKey"] = stranger.EncryptString("SK2").value();
  foreign.push_back(lost);
  ASSERT_TRUE(store_->Set(ctx_, "import.profiles.s3", json::Dump(foreign)));

  // One entry that cannot be decrypted fails the listing of its whole kind, so the good profile is
  // out of reach too.
  EXPECT_EQ(svc->ListImportSourceProfiles("s3").error().Text(), "密文解密失败");
  EXPECT_TRUE(svc->ListImportSourceProfiles("ssh"));  // the other kind is unaffected
  // The ID matches nothing, yet the list shrinks from two entries to one: deleting leaves out the
  // entry it cannot decrypt and stores the rest. That is why listing works again at the end.
  auto rest = svc->DeleteImportSourceProfile(ctx_, "s3", "nothing");
  ASSERT_TRUE(rest) << rest.error().Text();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].ID, kept.ID);
  EXPECT_TRUE(svc->ListImportSourceProfiles("s3"));
}

}  // namespace
}  // namespace zentora::setting

namespace zentora::setting {
namespace {

TEST_F(SettingServiceTest, BoundMethodsDecodePositionalArguments) {
  std::shared_ptr<SettingService> svc = Service();
  auto binding = shell::Bind(svc);
  // The count is exact, so binding another method or removing one means changing this number.
  ASSERT_EQ(binding.methods.size(), 17u);
  // Returns a pointer into binding.methods, which must stay alive and unchanged while the pointer
  // is in use.
  auto find = [&](std::string_view m) {
    for (const auto& b : binding.methods)
      if (b.method == m) return &b;
    // A lambda without a stated return type needs the same type from both returns, and a bare
    // nullptr would have a type of its own.
    return static_cast<const shell::BoundMethod*>(nullptr);
  };
  auto* set = find("SetSelection");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->name, "zentora/services/setting.SettingService.SetSelection");
  EXPECT_EQ(set->arity, 4u);
  // Arguments arrive as a JSON array in parameter order. The context is passed beside them and
  // does not count towards the arity of 4.
  ASSERT_TRUE(set->invoke(ctx_, json::Parse(R"(["team",7,2,"https://line"])").value()));
  auto got = find("GetSelection")->invoke(ctx_, json::Value::array()).value();
  // The result is JSON text, so this also fixes the order of the fields.
  EXPECT_EQ(got, R"({"scopeType":"team","teamId":7,"domain":2,"line":"https://line","hasSelection":true})");
  auto bad = find("SetTheme")->invoke(ctx_, json::Parse(R"(["Dark"])").value());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid theme");
}

// Every setter runs under the call's context: a call the page has already
// cancelled stores nothing.
TEST_F(SettingServiceTest, ACancelledCallStoresNothing) {
  std::shared_ptr<SettingService> svc = Service();
  auto binding = shell::Bind(svc);
  // Returns a reference, so an unknown name still has to yield some method. The test is marked as
  // failed and the first method stands in.
  auto find = [&](std::string_view m) -> const shell::BoundMethod& {
    for (const auto& b : binding.methods)
      if (b.method == m) return b;
    ADD_FAILURE() << "no method " << m;
    return binding.methods.front();
  };
  struct Case {
    const char* method;
    const char* args;
    const char* key;
  } cases[] = {
      {"SetTheme", R"(["dark"])", "setting.theme"},
      {"SetDownloadDir", R"(["/tmp/elsewhere"])", "setting.download_dir"},
      {"SetTransferConcurrency", "[3]", "setting.transfer_concurrency"},
      {"SetAutoResumeTransfers", "[false]", "setting.transfer_auto_resume"},
      {"SetDeveloperModeEnabled", "[true]", "setting.developer_mode"},
      {"SetAutoTrustHostKey", "[false]", "terminal.auto_trust_host_key"},
      {"SetWindowSize", "[1200,800]", "setting.window_size"},
      {"SetSelection", R"(["team",7,2,"https://line"])", "setting.selection"},
      {"SaveImportSourceProfile",
       R"([{"sourceType":"s3","name":"b","s3Endpoint":"https://s3.example","s3Bucket":"b"}])", "import.profiles.s3"},
  };
  // Cancelled before the first call, so a setter has to notice the context before it writes.
  auto cancelled = Context::Background().Child();
  cancelled.Cancel();
  for (const auto& c : cases) {
    auto before = Stored(c.key);
    auto r = find(c.method).invoke(cancelled, json::Parse(c.args).value());
    ASSERT_FALSE(r) << c.method;
    // Checks the kind of error and not just that there was one. Otherwise arguments refused by
    // validation would pass for a cancelled call.
    EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled) << c.method << ": " << r.error().Text();
    EXPECT_EQ(Stored(c.key), before) << c.method;
  }
}

// The typed reads other services use, over the real store: each key's
// spelling, rule and default.
TEST_F(SettingServiceTest, TypedReadsTakeEachKeysRuleAndDefault) {
  struct Case {
    const char* key;
    std::optional<std::string> stored;  // nothing: unset
    // Turns a typed read into text, so that flags, numbers and paths fit in one table.
    std::function<std::string(const appconfig::Store*)> read;
    std::string want;
  };
  auto flag = [](const appconfig::BoolSetting& s) {
    // The setting is captured by copy, because the returned lambda sits in the table long after
    // this call has ended.
    return [s](const appconfig::Store* st) { return std::string(appconfig::Read(st, s) ? "on" : "off"); };
  };
  auto number = [](const appconfig::IntSetting& s) {
    return [s](const appconfig::Store* st) { return std::to_string(appconfig::Read(st, s)); };
  };
  auto trimmed = [](const appconfig::TextSetting& s) {
    return [s](const appconfig::Store* st) { return appconfig::ReadTrimmed(st, s).value_or("<none>"); };
  };
  // These flags follow the lenient rule, so "t" is unknown and developer mode falls back to its
  // default, off, while "N" is known and turns auto resume off against its default. Numbers must
  // be whole: "2x" gives the default 5, not 2. A path of blanks counts as no path.
  const Case cases[] = {
      {"terminal.auto_trust_host_key", std::nullopt, flag(appconfig::kAutoTrustHostKey), "on"},
      {"terminal.auto_trust_host_key", " Off ", flag(appconfig::kAutoTrustHostKey), "off"},
      {"terminal.auto_trust_host_key", "maybe", flag(appconfig::kAutoTrustHostKey), "on"},
      {"setting.transfer_auto_resume", "N", flag(appconfig::kTransferAutoResume), "off"},
      {"setting.transfer_auto_resume", std::nullopt, flag(appconfig::kTransferAutoResume), "on"},
      {"setting.developer_mode", std::nullopt, flag(appconfig::kDeveloperMode), "off"},
      {"setting.developer_mode", " yes", flag(appconfig::kDeveloperMode), "on"},
      {"setting.developer_mode", "t", flag(appconfig::kDeveloperMode), "off"},
      {"setting.transfer_concurrency", " 3 ", number(appconfig::kTransferConcurrency), "3"},
      {"setting.transfer_concurrency", "6", number(appconfig::kTransferConcurrency), "5"},
      {"setting.transfer_concurrency", "0", number(appconfig::kTransferConcurrency), "5"},
      {"setting.transfer_concurrency", "2x", number(appconfig::kTransferConcurrency), "5"},
      {"setting.download_dir", "  /data/下载 ", trimmed(appconfig::kDownloadDir), "/data/下载"},
      {"setting.download_dir", "   ", trimmed(appconfig::kDownloadDir), "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored.value_or("<unset>"));
    if (c.stored) {
      ASSERT_TRUE(store_->Set(ctx_, c.key, *c.stored));
    } else {
      // An earlier row may have set the same key, as "N" does for auto resume, so an unset row has
      // to delete it. In the first row there is nothing to delete, and that must succeed as well.
      ASSERT_TRUE(store_->Delete(ctx_, c.key));
    }
    EXPECT_EQ(c.read(store_.get()), c.want);
    // A null store has to give the same default as an unset key.
    if (!c.stored) {
      EXPECT_EQ(c.read(nullptr), c.want);
    }
  }
}

// The mcp. flags read by the strict rule, through the same accessor.
TEST_F(SettingServiceTest, StrictFlagsReadOnlyTheirSpellings) {
  // The default is true, so an unknown text shows up as true: "off" is no strict spelling and
  // gives true, while "0" gives false. " F " gives false too, although ParseStrictBool refuses
  // outer spaces, so they are removed before the text reaches it.
  const appconfig::BoolSetting enabled{"mcp.enabled", true, appconfig::BoolRule::kStrict};
  const std::pair<const char*, bool> cases[] = {{" F ", false}, {"off", true}, {"TRUE", true}, {"0", false}};
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(store_->Set(ctx_, "mcp.enabled", text));
    EXPECT_EQ(appconfig::Read(store_.get(), enabled), want) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace zentora::setting
