// The engine's pure helpers and its guarded write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <vector>

#include "base/json.h"
#include "httpclient/recording_logger.h"
#include "internal/apperr/apperr.h"
#include "services/transfer/helpers.h"
#include "testlib/temp_dir.h"

namespace zentora::transfer {
namespace {

struct PathCase {
  const char* name;
  std::function<std::string()> got;
  std::string want;
};
std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }
class PathForms : public ::testing::TestWithParam<PathCase> {};
TEST_P(PathForms, Give) { EXPECT_EQ(GetParam().got(), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PathForms,
    ::testing::Values(PathCase{"dir_wraps", [] { return normalizeDirPath("a/b"); }, "/a/b/"},
                      PathCase{"dir_keeps_blanks", [] { return normalizeDirPath(" a/b "); }, "/ a/b /"},
                      PathCase{"dir_blank_is_root", [] { return normalizeDirPath("  "); }, "/"},
                      PathCase{"join_file_keeps_blanks", [] { return joinFilePath("/x/", " y.txt "); }, "/x/ y.txt "},
                      PathCase{"join_file_keeps_backslash", [] { return joinFilePath("/x/", "a\\b"); }, "/x/a\\b"},
                      PathCase{"dir_empty_is_root", [] { return normalizeDirPath(""); }, "/"},
                      PathCase{"dir_root", [] { return normalizeDirPath("/"); }, "/"},
                      PathCase{"file_drops_trailing", [] { return normalizeFilePath("a/b/"); }, "/a/b"},
                      PathCase{"file_root_is_empty", [] { return normalizeFilePath("/"); }, ""},
                      PathCase{"file_empty", [] { return normalizeFilePath("  "); }, ""},
                      PathCase{"join_dir", [] { return joinDirPath("/x", "y"); }, "/x/y/"},
                      PathCase{"join_dir_slashed_name", [] { return joinDirPath("/a", "/b/"); }, "/a/b/"},
                      PathCase{"join_dir_empty_name", [] { return joinDirPath("/a", ""); }, "/a/"},
                      PathCase{"join_file", [] { return joinFilePath("/x/", "y.txt"); }, "/x/y.txt"},
                      PathCase{"join_file_root", [] { return joinFilePath("/", "y.txt"); }, "/y.txt"},
                      PathCase{"join_file_root_empty", [] { return joinFilePath("/", ""); }, ""},
                      PathCase{"last_element", [] { return lastPathElement("/a/b/"); }, "b"},
                      PathCase{"numbered_ext", [] { return numberedName("x.tar.gz", 2); }, "x.tar (2).gz"},
                      PathCase{"numbered_plain", [] { return numberedName("README", 1); }, "README (1)"},
                      PathCase{"numbered_dotfile", [] { return numberedName(".env", 1); }, ".env (1)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ScopeCase {
  const char* name;
  std::string type;
  int64_t group;
  std::string want_type;
  int64_t want_group;
  std::string error;
};
std::ostream& operator<<(std::ostream& os, const ScopeCase& c) { return os << c.name; }
class Scopes : public ::testing::TestWithParam<ScopeCase> {};
TEST_P(Scopes, Normalise) {
  const auto& c = GetParam();
  auto got = normalizeScopeSelection(c.type, c.group);
  if (!c.error.empty()) {
    ASSERT_FALSE(got);
    auto coded = got.error().AsCoded();
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->code, 1001);
    EXPECT_EQ(coded->message, c.error);
    return;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, c.want_type);
  EXPECT_EQ(got->second, c.want_group);
}
INSTANTIATE_TEST_SUITE_P(Cases, Scopes,
                         ::testing::Values(ScopeCase{"personal_drops_group", "personal", 42, "personal", 0, ""},
                                           ScopeCase{"empty_is_personal", "", 9, "personal", 0, ""},
                                           ScopeCase{"team", "team", 5, "team", 5, ""},
                                           ScopeCase{"team_padded_zero", " team ", 0, "", 0, "请选择团队"},
                                           ScopeCase{"team_capital", "Team", 5, "", 0, "存储空间类型无效"},
                                           ScopeCase{"course_zero", "course", 0, "", 0, "请选择课程"},
                                           ScopeCase{"instance_zero", "instance", 0, "", 0, "请选择实例"},
                                           ScopeCase{"other", "bucket", 3, "", 0, "存储空间类型无效"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The kind and action texts the tools and rows carry, byte for byte;
// any other spelling names nothing.
TEST(KindAndActionTexts, ParseOnlyTheirExactText) {
  struct Case {
    std::string_view text;
    std::optional<TaskKind> kind;
  };
  for (const Case& c : {Case{"download", TaskKind::kDownload}, Case{"upload", TaskKind::kUpload},
                        Case{"import", TaskKind::kImport}, Case{"Download", std::nullopt}, Case{"all", std::nullopt},
                        Case{" upload", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(parseKind(c.text), c.kind) << c.text;
    if (c.kind) {
      EXPECT_EQ(kindText(*c.kind), c.text);
    }
  }
  struct ActionCase {
    std::string_view text;
    std::optional<TaskAction> action;
  };
  for (const ActionCase& c :
       {ActionCase{"pause", TaskAction::kPause}, ActionCase{"resume", TaskAction::kResume},
        ActionCase{"cancel", TaskAction::kCancel}, ActionCase{"clear", TaskAction::kClear},
        ActionCase{"retry", TaskAction::kRetry}, ActionCase{"Pause", std::nullopt}, ActionCase{"stop", std::nullopt}}) {
    EXPECT_EQ(parseAction(c.text), c.action) << c.text;
  }
}

// The status texts rows, events and lists carry, byte for byte; any other
// spelling names nothing.
TEST(StatusTexts, ParseOnlyTheirExactText) {
  struct Case {
    std::string_view text;
    std::optional<TaskStatus> status;
  };
  for (const Case& c : {Case{"queued", TaskStatus::kQueued}, Case{"preparing", TaskStatus::kPreparing},
                        Case{"running", TaskStatus::kRunning}, Case{"paused", TaskStatus::kPaused},
                        Case{"completed", TaskStatus::kCompleted}, Case{"failed", TaskStatus::kFailed},
                        Case{"canceled", TaskStatus::kCanceled}, Case{"cancelled", std::nullopt},
                        Case{"Queued", std::nullopt}, Case{"running ", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(parseStatus(c.text), c.status) << c.text;
    if (c.status) {
      EXPECT_EQ(statusText(*c.status), c.text);
    }
  }
}

// A task travels to the page and the tools with its kind and status as
// text, and a text that names no kind or status fails the decode.
TEST(TaskJson, KindAndStatusAsText) {
  TransferTask task;
  task.id = 7;
  task.kind = TaskKind::kImport;
  task.status = TaskStatus::kPaused;
  auto text = json::Encode(TransferEvent{task.kind, task});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"({"kind":"import","task":{"id":7,)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("kind":"import","name")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("status":"paused")"), std::string::npos) << *text;
  auto back = json::Decode<TransferTask>(R"({"id":3,"kind":"upload","status":"canceled"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, TaskKind::kUpload);
  EXPECT_EQ(back->status, TaskStatus::kCanceled);
  for (const char* bad : {R"({"status":"done"})", R"({"kind":"Upload"})", R"({"status":3})"}) {
    EXPECT_FALSE(json::Decode<TransferTask>(bad)) << bad;
  }
}

TEST(ErrorMessages, ByKindWhenBlank) {
  auto blank = Error::Text("  ");
  EXPECT_EQ(resolveTransferErrorMessage(TaskKind::kUpload, &blank), "上传失败");
  EXPECT_EQ(resolveTransferErrorMessage(TaskKind::kImport, &blank), "导入失败");
  EXPECT_EQ(resolveTransferErrorMessage(TaskKind::kDownload, &blank), "下载失败");
  EXPECT_EQ(resolveTransferErrorMessage(TaskKind::kDownload, nullptr), "");
  auto coded = Error::Coded(1003, " 请求超时，请稍后再试 ").Wrap("download");
  EXPECT_EQ(resolveTransferErrorMessage(TaskKind::kDownload, &coded), "请求超时，请稍后再试");
  auto text = Error::Text(" disk full ");
  EXPECT_EQ(resolveTransferErrorMessage(TaskKind::kUpload, &text), "disk full");
}

TEST(AlreadyExists, CodeOrText) {
  auto byCode = Error::Coded(200054, "x");
  auto byMessage = Error::Coded(200001, "目录已存在");
  auto byText = Error::Text("folder 已存在");
  auto other = Error::Coded(200001, "no");
  EXPECT_TRUE(isAlreadyExistsError(&byCode));
  EXPECT_TRUE(isAlreadyExistsError(&byMessage));
  EXPECT_TRUE(isAlreadyExistsError(&byText));
  EXPECT_FALSE(isAlreadyExistsError(&other));
  EXPECT_FALSE(isAlreadyExistsError(nullptr));
}

TEST(AlreadyExists, ByTheKindItWasBornWith) {
  auto bySftp = Error::AlreadyExists("sftp: mkdir /a: exists").Wrap("upload");
  auto byServer = apperr::RemoteFailure(54, "");
  auto other = Error::Text("sftp: mkdir /a: failure");
  EXPECT_TRUE(isAlreadyExistsError(&bySftp));
  EXPECT_TRUE(isAlreadyExistsError(&byServer));
  EXPECT_FALSE(isAlreadyExistsError(&other));
}

TEST(ImportSources, FolderTestAndPathSwap) {
  fs::ImportSourceOptions http;
  http.sourceType = "http";
  http.httpURL = "https://x/";
  EXPECT_FALSE(importSourceIsDir(http));
  EXPECT_EQ(withImportSourcePath(http, "/y/").httpURL, "https://x/");
  fs::ImportSourceOptions s3;
  s3.sourceType = "S3";
  s3.s3Key = "a/b";
  EXPECT_FALSE(importSourceIsDir(s3));
  EXPECT_EQ(withImportSourcePath(s3, " k/ ").s3Key, " k/ ");
  fs::ImportSourceOptions ssh;
  ssh.sourceType = " ssh ";
  ssh.sshPath = "/home/u/";
  EXPECT_TRUE(importSourceIsDir(ssh));
  EXPECT_EQ(importSourcePath(ssh), "/home/u/");
  ssh.sshPath = " /home/u/ x/";  // blanks belong to the names
  EXPECT_EQ(importSourcePath(ssh), " /home/u/ x/");
}

TEST(Checksum, ThirtyTwoLowercaseHexDigits) {
  auto a = randomTransferChecksum();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
  EXPECT_NE(a, randomTransferChecksum());
}

struct LocalNameCase {
  const char* name;
  std::string given;
  bool ok;
};
std::ostream& operator<<(std::ostream& os, const LocalNameCase& c) { return os << c.name; }
class LocalNames : public ::testing::TestWithParam<LocalNameCase> {};
TEST_P(LocalNames, Sanitise) {
  auto got = localChildPath("/dl", GetParam().given);
  EXPECT_EQ(got.has_value(), GetParam().ok);
  if (got) {
    EXPECT_EQ(got->parent_path(), std::filesystem::path("/dl"));
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalNames,
    ::testing::Values(LocalNameCase{"plain", "a.txt", true}, LocalNameCase{"spaces_kept", "  a.txt ", true},
                      LocalNameCase{"dotfile", ".bashrc", true}, LocalNameCase{"blank", "  ", true},
                      LocalNameCase{"empty", "", false}, LocalNameCase{"dot", ".", false},
                      LocalNameCase{"dot_dot", "..", false}, LocalNameCase{"absolute", "/etc/passwd", false},
                      LocalNameCase{"separator", "a/b", false}, LocalNameCase{"backslash", "a\\b", true},
                      LocalNameCase{"newline", "a\nb", false}, LocalNameCase{"delete", "a\x7f", false},
                      LocalNameCase{"nul", std::string("a\0b", 3), false}),
    [](const auto& info) { return std::string(info.param.name); });

class Payload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::TempDir keys;
    static std::string file = (keys.path() / "k.key").string();
    ::setenv("ZENTORA_SECRET_KEY_FILE", file.c_str(), 1);
  }
  secret::Manager secrets_;
};

TEST_F(Payload, SecretsEncryptedOthersUnchanged) {
  ImportTaskPayload p;
  p.options.sourceType = "ssh";
  p.options.sshHost = "h.example.test";
  p.options.sshPassword = "pw-123";
  auto text = encodeImportTaskPayload(secrets_, p);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("pw-123"), std::string::npos);
  EXPECT_NE(text->find(R"("sshHost":"h.example.test")"), std::string::npos);
  EXPECT_NE(text->find(R"("sshPassphrase":"")"), std::string::npos) << "empty secrets stay empty";
  EXPECT_EQ(text->rfind(R"({"options":{"sourceType":"ssh","netdiskDomain":0,)", 0), 0u) << *text;
  auto back = decodeImportTaskPayload(secrets_, *text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sshPassword, "pw-123");
  // A member that already looks encrypted is sealed again, never stored
  // as it came: one decode gives back exactly what was handed in.
  auto encrypted = json::Decode<ImportTaskPayload>(*text);
  ASSERT_TRUE(encrypted);
  auto twice = encodeImportTaskPayload(secrets_, *encrypted);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->find(encrypted->options.sshPassword), std::string::npos);
  auto once = decodeImportTaskPayload(secrets_, *twice);
  ASSERT_TRUE(once);
  EXPECT_EQ(once->sshPassword, encrypted->options.sshPassword);
}

// HTTP links: those that can carry credentials (user information, a query)
// are sealed at rest, the others stay readable; every one reads back as given.
struct LinkCase {
  const char* name;
  std::string link;
  bool sealed;
  std::vector<std::string> hidden;  // never in the stored text
};
std::ostream& operator<<(std::ostream& os, const LinkCase& c) { return os << c.name; }
class PayloadLink : public Payload, public ::testing::WithParamInterface<LinkCase> {};
TEST_P(PayloadLink, SealedWhenItCarriesCredentials) {
  const auto& c = GetParam();
  ImportTaskPayload p;
  p.options.sourceType = "http";
  p.options.httpURL = c.link;
  auto text = encodeImportTaskPayload(secrets_, p);
  ASSERT_TRUE(text);
  auto stored = json::Decode<ImportTaskPayload>(*text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->options.httpURL.starts_with("enc:v1:"), c.sealed) << *text;
  for (const auto& h : c.hidden) EXPECT_EQ(text->find(h), std::string::npos) << h << " in " << *text;
  auto back = decodeImportTaskPayload(secrets_, *text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->httpURL, c.link);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadLink,
    ::testing::Values(LinkCase{"user_info_and_query",
                               "https://user:pa55@files.test/p/l.bin?X-Amz-Signature=abc&token=t#frag",
                               true,
                               {"pa55", "user:", "Signature", "token=t"}},
                      LinkCase{"query_only", "https://files.test/l.bin?sig=s3cr3t", true, {"s3cr3t"}},
                      LinkCase{"user_only", "http://bob@files.test/l.bin", true, {"bob"}},
                      LinkCase{"plain_link_stays_readable", "https://files.test/a%20b/l.bin", false, {}},
                      LinkCase{"looks_sealed", "enc:v1:AAAA", true, {"AAAA"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Payload, LinkStoredInTheClearStillLoads) {
  const std::string link = "https://u:p@files.test/l.bin?token=t";
  auto back = decodeImportTaskPayload(secrets_, R"({"options":{"sourceType":"http","httpURL":")" + link + R"("}})");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->httpURL, link);
  EXPECT_EQ(importPayloadDisplay(secrets_, R"({"options":{"sourceType":"http","httpURL":")" + link + R"("}})"),
            "https://files.test/l.bin");
}

TEST_F(Payload, SealedLinkShowsWithoutCredentials) {
  ImportTaskPayload p;
  p.options.sourceType = "http";
  p.options.httpURL = "https://u:pa55@h.test:8443/a b?sig=1#f";
  auto text = encodeImportTaskPayload(secrets_, p);
  ASSERT_TRUE(text);
  EXPECT_EQ(importPayloadDisplay(secrets_, *text), "https://h.test:8443/a%20b");
}

struct DecodeCase {
  const char* name;
  std::string stored;
  std::string error;  // empty: decodes
};
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) { return os << c.name; }
class PayloadDecode : public Payload, public ::testing::WithParamInterface<DecodeCase> {};
TEST_P(PayloadDecode, Reads) {
  auto got = decodeImportTaskPayload(secrets_, GetParam().stored);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(got) << got.error().Text();
    return;
  }
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().AsCoded());
  EXPECT_EQ(got.error().AsCoded()->message, GetParam().error);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadDecode,
    ::testing::Values(DecodeCase{"blank", "  ", "导入参数不能为空"}, DecodeCase{"not_json", "{x", "导入参数解析失败"},
                      DecodeCase{"plain_secret_still_read", R"({"options":{"sshPassword":"plain"}})", ""},
                      DecodeCase{"bad_ciphertext", R"({"options":{"sshPassword":"enc:v1:AAAA"}})",
                                 "导入敏感参数解密失败"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DisplayCase {
  const char* name;
  std::string stored;
  std::string want;
};
std::ostream& operator<<(std::ostream& os, const DisplayCase& c) { return os << c.name; }
class PayloadDisplay : public ::testing::TestWithParam<DisplayCase> {};
TEST_P(PayloadDisplay, ShowsNoCredentials) {
  secret::Manager secrets;
  EXPECT_EQ(importPayloadDisplay(secrets, GetParam().stored), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadDisplay,
    ::testing::Values(
        DisplayCase{"s3", R"({"options":{"sourceType":"s3","s3Bucket":"b","s3Key":"/k/x","s3AccessKeyID":"AK"}})",
                    "s3://b/k/x"},
        DisplayCase{"http", R"({"options":{"sourceType":"http","httpURL":"https://u:p@h.test:8443/a b?sig=1#f"}})",
                    "https://h.test:8443/a%20b"},
        DisplayCase{"ssh", R"({"options":{"sourceType":"ssh","sshHost":"h","sshUsername":"root","sshPath":"d/f"}})",
                    "ssh://h:22/d/f"},
        DisplayCase{"netdisk", R"({"options":{"sourceType":"netdisk","netdiskDomain":2,"netdiskPath":"/a/"}})",
                    "netdisk://2/a/"},
        DisplayCase{"unreadable", "{", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ guarded write

struct WriteCase {
  const char* name;
  std::vector<int> codes;  // extended result code of each attempt; 0 = success
  int want_attempts;
  bool want_ok;
  bool want_log;
};
std::ostream& operator<<(std::ostream& os, const WriteCase& c) { return os << c.name; }
class GuardedWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(GuardedWrite, RetriesBusyAndLockedOnly) {
  const auto& c = GetParam();
  auto log = std::make_shared<zentora::testing::RecordingLogger>();
  logger::SetDefault(log);
  int attempts = 0;
  auto result = persistTransferWrite(
      Context::Background(), 42, "running",
      [&](const Context&) -> Result<void> {
        const int code = c.codes[std::min<size_t>(attempts, c.codes.size() - 1)];
        ++attempts;
        if (code == 0) return Ok();
        return Fail(Error::Database(code, "database failure " + std::to_string(code)));
      },
      PersistPolicy{std::chrono::milliseconds(1), 3});
  logger::SetDefault(nullptr);
  EXPECT_EQ(attempts, c.want_attempts);
  EXPECT_EQ(result.has_value(), c.want_ok);
  auto entries = log->Entries();
  ASSERT_EQ(entries.size(), c.want_log ? 1u : 0u);
  if (c.want_log) {
    EXPECT_EQ(entries[0].message, "transfer_state_persist_failed");
    EXPECT_EQ(entries[0].level, logger::Level::kError);
    EXPECT_EQ(entries[0].fields["taskId"], 42);
    EXPECT_EQ(entries[0].fields["status"], "running");
    EXPECT_NE(entries[0].fields["error"].get<std::string>().find("database failure"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardedWrite,
                         ::testing::Values(WriteCase{"busy_twice_then_ok", {5, 5, 0}, 3, true, false},
                                           WriteCase{"locked_extended_then_ok", {262, 0}, 2, true, false},
                                           WriteCase{"busy_snapshot_three_times", {517, 517, 517}, 3, false, true},
                                           WriteCase{"constraint_once", {2067}, 1, false, true},
                                           WriteCase{"ok_at_once", {0}, 1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GuardedWriteWait, ACancelledContextEndsTheWait) {
  auto ctx = Context::Background().Child();
  int attempts = 0;
  auto result = persistTransferWrite(
      ctx, 1, "paused",
      [&](const Context&) -> Result<void> {
        ++attempts;
        ctx.Cancel();
        return Fail(Error::Database(5, "busy"));
      },
      PersistPolicy{std::chrono::milliseconds(60000), 3});
  EXPECT_EQ(attempts, 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrorKind::kCancelled));
}

}  // namespace
}  // namespace zentora::transfer
