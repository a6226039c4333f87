// The transfer tools against the real transfer engine over the real cloud
// file service and the region file server stand-in: scope defaults from the
// current selection as they land in the task rows, the kind and action
// checks, task controls, the reveal of a task's path in the file manager,
// and imports whose sources carry credentials.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "binding/host.h"
#include "fs/fs_fixture.h"
#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "mcp/tool_fixture.h"
#include "services/setting/setting_service.h"
#include "services/transfer/service.h"

namespace zentora::mcp {
namespace {

using json::Value;

constexpr const char* kUser = "10001";

// A window shell that records what it was asked to show or open.
class RecordingShell final : public shell::Host {
 public:
  void EmitJSON(std::string_view, std::string) override {}
  Result<std::vector<std::string>> OpenFileDialog(const shell::FileDialogOptions&) override {
    return Fail(Error::Text(std::string(shell::kDialogCancelled)));
  }
  Result<void> RevealPath(const std::string& path, bool select) override {
    Record("reveal " + path + (select ? " (selected)" : ""));
    return Ok();
  }
  Result<void> OpenURL(const std::string& url) override {
    Record("url " + url);
    return Ok();
  }
  Result<void> OpenPath(const std::string& path) override {
    Record("open " + path);
    return Ok();
  }
  void Show() override {}
  void Quit() override {}
  void InvokeSync(std::function<void()> fn) override { fn(); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Record(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class TransferTools : public fs::testing::FsServiceTest, public ToolSet {
 protected:
  static void SetUpTestSuite() {
    static testing::TempDir keys;
    ::setenv("ZENTORA_SECRET_KEY_FILE", (keys.path() / "k.key").c_str(), 1);
  }
  void SetUp() override {
    FsServiceTest::SetUp();
    db_ = db::OpenAt(ctx_, local_ / "data.db").value();
    config_ = std::shared_ptr<appconfig::Store>(appconfig::Store::New(ctx_, db::Queries(*db_)).value().release());
    ASSERT_TRUE(config_->Set(ctx_, "auth.user_id", kUser));
    ASSERT_TRUE(config_->Set(ctx_, "setting.download_dir", (local_ / "Downloads").string()));
    // The engine is not started: queued tasks stay queued for the checks.
    svc();
    transfer::TransferOptions engine_options;
    engine_options.host = desktop_;
    engine_ = std::make_shared<transfer::TransferService>(db_, config_, transfer::NewCloudFileOperations(svc_),
                                                          std::move(engine_options));
    settings_svc_ = std::shared_ptr<setting::SettingService>(setting::SettingService::New("zentora", config_).value());
    ASSERT_TRUE(settings_svc_->SetSelection(ctx_, "team", fs::testing::kTeam, fs::testing::kRegion, Line()));
    deps->Transfer = engine_;
    deps->Setting = settings_svc_;
    RegisterAll(registry, deps);
  }
  void TearDown() override {
    if (engine_) engine_->Shutdown();
    FsServiceTest::TearDown();
  }
  // A local file to upload.
  std::string LocalFile() {
    fs::testing::WriteLocal(local_ / "up" / "u.txt", "upload me");
    return (local_ / "up" / "u.txt").string();
  }

  ToolResult Call(std::string_view tool, const Value& args) { return ToolSet::Call(tool, args.dump()); }
  Value Tasks(std::string_view tool, const Value& args) {
    auto r = Call(tool, args);
    EXPECT_FALSE(r.isError) << tool << ": " << r.text;
    auto v = json::Parse(r.isError ? "[]" : r.text).value();
    EXPECT_TRUE(v.is_array()) << r.text;
    return v;
  }
  std::string StatusOf(int64_t id) {
    auto row = db::Queries(*db_).GetTransferTask(ctx_, id);
    return row ? row->Status : "<gone>";
  }
  int64_t QueueDownload(const std::string& remote) {
    auto tasks = Tasks("transfer_queue_downloads", Value{{"items", {{{"path", remote}, {"size", 10}}}}});
    return tasks.empty() ? 0 : tasks[0]["id"].get<int64_t>();
  }

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<appconfig::Store> config_;
  std::shared_ptr<transfer::TransferService> engine_;
  std::shared_ptr<shell::HostRelay> desktop_ = std::make_shared<shell::HostRelay>();
  std::shared_ptr<setting::SettingService> settings_svc_;
};

TEST_F(TransferTools, QueuedTasksTakeTheirScopeFromTheSelectionUnlessGiven) {
  auto by_selection = Tasks("transfer_queue_downloads", Value{{"items", {{{"path", "/remote/a.bin"}, {"size", 10}}}}});
  ASSERT_EQ(by_selection.size(), 1u);
  EXPECT_EQ(by_selection[0]["domain"], fs::testing::kRegion);
  EXPECT_EQ(by_selection[0]["line"], Line());
  EXPECT_EQ(by_selection[0]["scopeType"], "team");
  EXPECT_EQ(by_selection[0]["groupId"], fs::testing::kTeam);
  EXPECT_EQ(by_selection[0]["status"], "queued");
  EXPECT_EQ(by_selection[0]["name"], "a.bin");

  // Given members win; the personal scope keeps the selection's number as
  // the engine decides what it means.
  auto given = Tasks("transfer_queue_uploads", Value{{"targetPath", "/incoming"},
                                                     {"scopeType", "personal"},
                                                     {"line", " " + Line() + " "},
                                                     {"items", {{{"path", LocalFile()}}}}});
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(given[0]["scopeType"], "personal");
  EXPECT_EQ(given[0]["line"], Line());
  EXPECT_EQ(given[0]["kind"], "upload");

  // The lists answer per kind, whatever the kind's case and blanks.
  EXPECT_EQ(Tasks("transfer_list_tasks", Value{{"kind", " Download "}}).size(), 1u);
  EXPECT_EQ(Tasks("transfer_list_tasks", Value{{"kind", "UPLOAD"}}).size(), 1u);
  EXPECT_EQ(Tasks("transfer_list_tasks", Value{{"kind", "import"}}).size(), 0u);
  EXPECT_EQ(Tasks("transfer_list_subtasks", Value{{"kind", "download"}, {"parentId", by_selection[0]["id"]}}).size(),
            0u);
}

TEST_F(TransferTools, ControlsActOnTheTaskOfTheirKind) {
  const int64_t id = QueueDownload("/remote/b.bin");
  ASSERT_NE(id, 0);
  struct Step {
    Value args;
    std::string want_result;
    std::string want_status;
  };
  const std::vector<Step> steps = {
      {Value{{"kind", "download"}, {"taskId", id}, {"action", "pause"}}, R"({"ok":true})", "paused"},
      {Value{{"kind", "download"}, {"taskId", id}, {"action", " resume "}}, R"({"ok":true})", "queued"},
      // The action is compared as it is written, after trimming.
      {Value{{"kind", "download"}, {"taskId", id}, {"action", "Pause"}},
       "error: action 只能是 pause、resume、cancel、retry 或 clear", "queued"},
      // A task of another kind is refused by the engine.
      {Value{{"kind", "upload"}, {"taskId", id}, {"action", "pause"}}, "error: invalid task type", "queued"},
      {Value{{"kind", "download"}, {"taskId", id}, {"action", "cancel"}}, R"({"ok":true})", "<gone>"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(Shown(Call("transfer_control_task", s.args)), s.want_result) << s.args.dump();
    EXPECT_EQ(StatusOf(id), s.want_status) << s.args.dump();
  }
}

TEST_F(TransferTools, PauseAllOfAKindLeavesTheOtherKinds) {
  const int64_t download = QueueDownload("/remote/c.bin");
  auto up = Tasks("transfer_queue_uploads", Value{{"targetPath", "/incoming"}, {"items", {{{"path", LocalFile()}}}}});
  ASSERT_EQ(up.size(), 1u);
  const int64_t upload = up[0]["id"].get<int64_t>();
  const std::string upload_status = StatusOf(upload);

  EXPECT_EQ(Shown(Call("transfer_pause_all", Value{{"kind", "download"}})), R"({"ok":true})");
  EXPECT_EQ(StatusOf(download), "paused");
  EXPECT_EQ(StatusOf(upload), upload_status);
  EXPECT_EQ(Shown(Call("transfer_pause_all", Value{{"kind", "ALL"}})), R"({"ok":true})");
  EXPECT_EQ(StatusOf(upload), "paused");
  EXPECT_EQ(Shown(Call("transfer_pause_all", Value{{"kind", "every"}})),
            "error: kind 只能是 download、upload、import、all");
}

TEST_F(TransferTools, OpenPathRevealsTheEntryAndNeverOpensTheFile) {
  auto tasks = Tasks("transfer_queue_downloads", Value{{"items", {{{"path", "/remote/shown.bin"}, {"size", 10}}}}});
  ASSERT_EQ(tasks.size(), 1u);
  const int64_t id = tasks[0]["id"].get<int64_t>();
  const std::string local = tasks[0]["localPath"].get<std::string>();
  const Value args{{"kind", "download"}, {"taskId", id}};

  // Nothing on disk yet: the engine's stat error, and the shell is not asked.
  auto shell_host = std::make_shared<RecordingShell>();
  desktop_->Attach(shell_host);
  EXPECT_TRUE(Call("transfer_open_path", args).isError);
  EXPECT_TRUE(shell_host->calls().empty());

  fs::testing::WriteLocal(local, "bytes");
  EXPECT_EQ(Shown(Call("transfer_open_path", args)), R"({"ok":true})");
  EXPECT_EQ(shell_host->calls(), (std::vector<std::string>{"reveal " + local + " (selected)"}));

  // The upload tool refuses a download task; without a shell nothing opens.
  EXPECT_EQ(Shown(Call("transfer_open_path", Value{{"kind", "upload"}, {"taskId", id}})), "error: invalid task type");
  desktop_->Detach();
  EXPECT_EQ(Shown(Call("transfer_open_path", args)), "error: application not ready");
  EXPECT_EQ(shell_host->calls().size(), 1u);
}

TEST_F(TransferTools, ImportSourcesWithCredentialsNeverShowThem) {
  const Value items = Value::array({
      Value{
          {"targetPath", "/imports/page.html"},
          {"totalBytes", 100},
          {"options",
           {{"sourceType", "http"},
            {"httpURL", "https://agent:http-pass-1@files.example.test/page.html?X-Amz-Signature=sig-2&token=tok-3"}}}},
      Value{{"targetPath", "/imports/data.bin"},
            {"totalBytes", 100},
            {"options",
             {{"sourceType", "s3"},
              {"s3Endpoint", "https://s3.example.test"},
              {"s3Bucket", "bucket"},
              {"s3Key", "data.bin"},
              {"s3AccessKeyID", "AKIDEXAMPLE"},
              {"s3SecretAccessKey", "s3-secret-4"},
              {"s3SessionToken", "s3-session-5"}}}},
      Value{{"targetPath", "/imports/notes.txt"},
            {"totalBytes", 100},
            {"options",
             {{"sourceType", "ssh"},
              {"sshHost", "ssh.example.test"},
              {"sshUsername", "bob"},
              {"sshPath", "/home/bob/notes.txt"},
              {"sshAuthType", "privateKey"},
              {"sshPrivateKey", "-----BEGIN OPENSSH PRIVATE KEY-----\nkey-6\n-----END OPENSSH PRIVATE KEY-----"},
              {"sshPassphrase", "phrase-7"}}}},
  });
  auto queued = Call("transfer_queue_imports", Value{{"items", items}});
  ASSERT_FALSE(queued.isError) << queued.text;
  auto listed = Call("transfer_list_tasks", Value{{"kind", "import"}});
  ASSERT_FALSE(listed.isError) << listed.text;
  for (const auto& text : {queued.text, listed.text}) {
    for (const char* secret : {"agent", "http-pass-1", "sig-2", "tok-3", "s3-secret-4", "s3-session-5", "key-6",
                               "phrase-7", "enc:v1:", "AKIDEXAMPLE"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
  std::vector<std::string> shown;
  const auto list = json::Parse(listed.text).value();
  for (const auto& t : list) shown.push_back(t["localPath"].get<std::string>());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"https://files.example.test/page.html", "s3://bucket/data.bin",
                                             "ssh://ssh.example.test:22/home/bob/notes.txt"}));
}

}  // namespace
}  // namespace zentora::mcp
