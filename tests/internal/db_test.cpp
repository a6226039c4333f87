/*
 * Runs the SQLite layer on real files in temporary folders: opening and migrating, file modes, the
 * task and settings queries, and transactions. OpenAt takes a path and brings the schema up to
 * date, Open finds its folder through XDG_CONFIG_HOME, and Database::OpenPath leaves the schema to
 * the caller, which lets a test build an old one. Queries works on a Database or, through WithTx,
 * on an open transaction. All callers share one connection, so a transaction makes the others
 * wait.
 */
#include "internal/db/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/db/queries.h"
#include "testlib/temp_dir.h"

namespace zentora::db {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Lists the schema's objects of one type, sorted by name so that a test can compare the whole
// list. Indexes that SQLite makes by itself are included.
std::vector<std::string> Names(Database& db, const std::string& type) {
  std::vector<std::string> out;
  const Arg args[] = {type};
  auto ok = db.Query(Context::Background(), "SELECT name FROM sqlite_master WHERE type = ? ORDER BY name", args,
                     [&](const Row& r) -> Result<void> {
                       out.push_back(r.Text(0));
                       return Ok();
                     });
  EXPECT_TRUE(ok);
  return out;
}

// Builds a row with fixed paths and a retry limit of 3. The creation time also serves as the
// update time, so a later change of UpdatedAt shows. No parent means a top-level row; sizes, speed
// and error text keep the struct's defaults.
CreateTransferTaskParams Task(std::string user, std::string kind, std::optional<int64_t> parent, int64_t created,
                              std::string status = "queued", int64_t is_dir = 0) {
  CreateTransferTaskParams p;
  p.ParentID = parent;
  p.UserID = std::move(user);
  p.Kind = std::move(kind);
  p.Name = "f";
  p.RemotePath = "/f";
  p.LocalPath = "/tmp/f";
  p.Domain = 2;
  p.Line = "https://line";
  p.ScopeType = "personal";
  p.Status = std::move(status);
  p.MaxRetries = 3;
  p.IsDir = is_dir;
  p.CreatedAt = created;
  p.UpdatedAt = created;
  return p;
}

// A fresh database holding one running download folder of user "u1".
struct WithFolder {
  // The members depend on this order: the database needs the folder, the queries need the
  // database, and the folder row is created through both the queries and the context. Destruction
  // runs backwards, so the database closes before its folder goes.
  TempDir dir;
  std::unique_ptr<Database> db = OpenAt(Context::Background(), dir / "data.db").value();
  Queries q{*db};
  Context ctx = Context::Background();
  int64_t folder = q.CreateTransferTask(ctx, Task("u1", "download", std::nullopt, 10, "running", 1)).value();
};

// SQLite packs its version as major * 1000000 + minor * 1000 + patch, so 3051002 asks for at least
// 3.51.2.
TEST(DatabaseTest, LibraryIsRecentEnough) { EXPECT_GE(sqlite3_libversion_number(), 3051002); }

TEST(DatabaseTest, FreshConfigFolderGetsPrivateFolderTablesAndIndexes) {
  TempDir home;
  // The cfg folder does not exist yet, so Open has to create both levels of the path.
  ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "cfg").c_str());
  auto db = Open(Context::Background());
  ASSERT_TRUE(db) << db.error().Text();
  auto dir = home.path() / "cfg" / "zentora";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(dir / "data.db"));
  // SQLite adds sqlite_sequence itself, for the AUTOINCREMENT key of the task table; the autoindex
  // in the next list backs the text primary key of app_settings.
  EXPECT_EQ(Names(**db, "table"), (std::vector<std::string>{"app_settings", "sqlite_sequence", "transfer_tasks"}));
  EXPECT_EQ(Names(**db, "index"),
            (std::vector<std::string>{"idx_transfer_tasks_download_local_path", "idx_transfer_tasks_kind",
                                      "idx_transfer_tasks_parent", "idx_transfer_tasks_parent_created",
                                      "idx_transfer_tasks_top_user_status", "idx_transfer_tasks_user_kind",
                                      "sqlite_autoindex_app_settings_1"}));
  std::string mode;
  ASSERT_TRUE((*db)->QueryRow(Context::Background(), "PRAGMA journal_mode", {}, [&](const Row& r) -> Result<void> {
    mode = r.Text(0);
    return Ok();
  }));
  EXPECT_EQ(mode, "wal");
}

// The database and its journal are the user's alone, whatever the umask;
// a file left readable by an earlier version is made private at open.
TEST(DatabaseTest, DatabaseAndJournalFilesArePrivate) {
  struct Case {
    const char* name;
    bool existing_world_readable;
  };
  for (const auto& c : {Case{"fresh", false}, Case{"left_0644_by_an_older_client", true}}) {
    TempDir home;
    ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "cfg").c_str());
    auto dir = home.path() / "cfg" / "zentora";
    if (c.existing_world_readable) {
      // Prepares the existing file: the folder is made with default rights, the database is
      // created and closed at once, and then its mode is loosened.
      std::filesystem::create_directories(dir);
      ASSERT_TRUE(OpenAt(Context::Background(), dir / "data.db"));
      ASSERT_EQ(::chmod((dir / "data.db").c_str(), 0644), 0);
    }
    // Under a umask of 022, files created with SQLite's usual mode would end up 0644, so 0600
    // below can only come from the opening code. The mask belongs to the whole process and is put
    // back before anything can leave the test.
    mode_t old_mask = ::umask(022);
    auto db = Open(Context::Background());
    ::umask(old_mask);
    ASSERT_TRUE(db) << c.name << ": " << db.error().Text();
    Queries q(**db);
    // A write makes sure that the log and its shared-memory file exist. They are checked while the
    // database is open, because SQLite normally removes both when the last connection closes.
    ASSERT_TRUE(q.UpsertAppSetting(Context::Background(), {"k", "v", 1}));
    for (const char* file : {"data.db", "data.db-wal", "data.db-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((dir / file).c_str(), &st), 0) << c.name << " " << file;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name << " " << file;
    }
  }
}

TEST(DatabaseTest, OldTaskTableIsMigratedInOrderWithDefaults) {
  TempDir dir;
  auto path = dir / "data.db";
  {
    // The raw connection lives only in this block, so it is closed before OpenAt migrates the
    // file. The table has 16 columns and lacks the six that the migration adds.
    auto raw = Database::OpenPath(path).value();
    ASSERT_TRUE(raw->ExecScript(Context::Background(), R"(
      CREATE TABLE transfer_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER, kind TEXT NOT NULL,
        name TEXT NOT NULL, remote_path TEXT NOT NULL, local_path TEXT NOT NULL, domain INTEGER NOT NULL,
        line TEXT NOT NULL, status TEXT NOT NULL, total_bytes INTEGER NOT NULL,
        transferred_bytes INTEGER NOT NULL, speed_bps INTEGER NOT NULL, error_msg TEXT NOT NULL,
        is_dir INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      INSERT INTO transfer_tasks (kind, name, remote_path, local_path, domain, line, status, total_bytes,
        transferred_bytes, speed_bps, error_msg, is_dir, created_at, updated_at)
        VALUES ('download', 'a', '/a', '/tmp/a', 1, 'l', 'paused', 10, 5, 0, '', 0, 100, 100);)"));
  }
  auto db = OpenAt(Context::Background(), path);
  ASSERT_TRUE(db) << db.error().Text();
  std::vector<std::string> columns;
  ASSERT_TRUE(
      (*db)->Query(Context::Background(), "PRAGMA table_info(transfer_tasks)", {}, [&](const Row& r) -> Result<void> {
        columns.push_back(r.Text(1));
        return Ok();
      }));
  // SQLite appends added columns at the end, so the last six names show both what was added and in
  // which order.
  std::vector<std::string> added(columns.end() - 6, columns.end());
  EXPECT_EQ(added,
            (std::vector<std::string>{"retry_count", "max_retries", "scope_type", "group_id", "checksum", "user_id"}));
  // The row was stored before these columns existed, so what it reads here are the migration's
  // defaults.
  auto task = Queries(**db).GetTransferTask(Context::Background(), 1).value();
  EXPECT_EQ(task.RetryCount, 0);
  EXPECT_EQ(task.MaxRetries, 3);
  EXPECT_EQ(task.ScopeType, "personal");
  EXPECT_EQ(task.GroupID, 0);
  EXPECT_EQ(task.Checksum, "");
  EXPECT_EQ(task.UserID, "");
  EXPECT_FALSE(task.ParentID.has_value());
  auto indexes = Names(**db, "index");
  EXPECT_NE(std::find(indexes.begin(), indexes.end(), "idx_transfer_tasks_user_kind"), indexes.end());
  // The free-name check of a download and the list of a folder's children
  // are answered from indexes the migration added, not by a scan or a sort.
  auto plan = [&](const std::string& sql, std::vector<Arg> args) {
    std::string out;
    EXPECT_TRUE(
        (*db)->Query(Context::Background(), "EXPLAIN QUERY PLAN " + sql, args, [&](const Row& r) -> Result<void> {
          out += r.Text(3) + "\n";
          return Ok();
        }));
    return out;
  };
  auto byPath = plan(
      "SELECT COUNT(*) FROM transfer_tasks WHERE kind = 'download' AND local_path = ? "
      "AND status NOT IN ('completed', 'canceled')",
      {std::string("/tmp/a")});
  EXPECT_NE(byPath.find("idx_transfer_tasks_download_local_path"), std::string::npos) << byPath;
  auto children =
      plan("SELECT id FROM transfer_tasks WHERE user_id = ? AND parent_id = ? ORDER BY created_at ASC, id ASC",
           {std::string("u"), int64_t{1}});
  EXPECT_NE(children.find("idx_transfer_tasks_parent_created"), std::string::npos) << children;
  // SQLite reports a separate sorting step as a temporary B-tree; without one, the rows come out
  // of the index already in order.
  EXPECT_EQ(children.find("TEMP B-TREE"), std::string::npos) << children;
  // The migrated row is paused, which counts as unfinished.
  EXPECT_EQ(Queries(**db).CountUnfinishedTransferTasksByLocalPath(Context::Background(), "download", "/tmp/a").value(),
            1);
}

TEST(DatabaseTest, SecondOpenChangesNothing) {
  TempDir dir;
  auto path = dir / "data.db";
  auto first = OpenAt(Context::Background(), path).value();
  Queries(*first).UpsertAppSetting(Context::Background(), {"k", "v", 1}).value();
  // Closing first means that the second open works from the file alone, and has to accept a schema
  // that is already complete.
  first->Close();
  auto second = OpenAt(Context::Background(), path);
  ASSERT_TRUE(second);
  EXPECT_EQ(Queries(**second).GetAppSetting(Context::Background(), "k").value(), "v");
}

TEST(DatabaseTest, NoRowsFoundThroughWrappedError) {
  TempDir dir;
  auto db = OpenAt(Context::Background(), dir / "data.db").value();
  auto got = Queries(*db).GetTransferTask(Context::Background(), 42);
  ASSERT_FALSE(got);
  // Wrapping adds context to the message but must keep the kind, since callers tell "no such row"
  // from a real failure by it.
  EXPECT_TRUE(got.error().Wrap("load task").Is(ErrorKind::kNoRows));
  EXPECT_TRUE(Queries(*db).GetAppSetting(Context::Background(), "missing").error().Is(ErrorKind::kNoRows));
}

TEST(DatabaseTest, TaskQueriesFilterAndOrder) {
  WithFolder f;
  // The names refer to the members of f, so f has to stay alive as long as they are used.
  auto& [dir, db, q, ctx, folder] = f;
  auto c1 = q.CreateTransferTask(ctx, Task("u1", "download", folder, 11, "running")).value();
  auto c2 = q.CreateTransferTask(ctx, Task("u1", "download", folder, 12, "queued")).value();
  auto top = q.CreateTransferTask(ctx, Task("u1", "download", std::nullopt, 20, "paused")).value();
  q.CreateTransferTask(ctx, Task("u2", "download", std::nullopt, 30)).value();
  q.CreateTransferTask(ctx, Task("u1", "upload", std::nullopt, 40)).value();

  // Only top-level rows are listed: the two children, the other user's row and the upload are left
  // out.
  auto tops = q.ListTransferTasksByKind(ctx, {"u1", "download"}).value();
  ASSERT_EQ(tops.size(), 2u);
  EXPECT_EQ(tops[0].ID, top);  // newest first
  EXPECT_EQ(tops[1].ID, folder);
  auto children = q.ListTransferSubtasks(ctx, {"u1", folder}).value();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].ID, c1);
  EXPECT_EQ(*children[0].ParentID, folder);
  // In SQL a comparison with NULL is never true, so an empty parent does not stand for the
  // top-level rows.
  EXPECT_TRUE(q.ListTransferSubtasks(ctx, {"u1", std::nullopt}).value().empty());  // NULL matches nothing
  EXPECT_EQ(q.ListParentTransferTaskIDs(ctx, {"u1", "download"}).value(), std::vector<int64_t>{folder});
  // Pending covers the running c1 and the queued c2, oldest first, but neither the running folder
  // itself nor the paused top-level row.
  EXPECT_EQ(q.ListPendingTransferTasks(ctx, {"u1", "download"}).value(), (std::vector<int64_t>{c1, c2}));
  EXPECT_EQ(q.ListRunningTransferTaskIDs(ctx, {"u1", "download"}).value(), std::vector<int64_t>{c1});
  // Children do not count, or a folder would be counted once more for each file in it; the paused
  // row is not active either.
  EXPECT_EQ(q.CountActiveTransferTasks(ctx, "u1").value(), 2);  // the folder and the upload

  // The first member is the new update time, which the changed rows take over.
  ASSERT_TRUE(q.PausePendingTransferTasks(ctx, {99, "u1", "download"}));
  EXPECT_EQ(q.GetTransferTask(ctx, c2).value().Status, "paused");
  EXPECT_EQ(q.GetTransferTask(ctx, c2).value().UpdatedAt, 99);
  // Puts paused rows back in the queue, here the top-level one that was created as paused.
  ASSERT_TRUE(q.ResetPausedTransferTasks(ctx, {100, "u1", "download"}));
  EXPECT_EQ(q.GetTransferTask(ctx, top).value().Status, "queued");

  ASSERT_TRUE(q.UpdateTransferTaskProgress(ctx, {7, 3, "running", "", 101, c1}));
  // This update comes after the progress update, so its message "boom" replaces the empty text
  // written there.
  ASSERT_TRUE(q.UpdateTransferTaskRetry(ctx, {2, "queued", 0, 0, "boom", 102, c1}));
  ASSERT_TRUE(q.UpdateTransferTaskTotals(ctx, {500, 103, folder}));
  ASSERT_TRUE(q.UpdateTransferTaskChecksum(ctx, "abc", 104, c1));
  auto t = q.GetTransferTask(ctx, c1).value();
  EXPECT_EQ(t.RetryCount, 2);
  EXPECT_EQ(t.ErrorMsg, "boom");
  EXPECT_EQ(t.Checksum, "abc");
  EXPECT_EQ(q.GetTransferTask(ctx, folder).value().TotalBytes, 500);

  // The folder's ID is passed twice, once to match the children by parent and once to match the
  // folder's own row, so both go in one statement.
  ASSERT_TRUE(q.DeleteTransferTasksByParent(ctx, {folder, folder}));
  EXPECT_TRUE(q.ListTransferSubtasks(ctx, {"u1", folder}).value().empty());
  EXPECT_TRUE(q.GetTransferTask(ctx, folder).error().Is(ErrorKind::kNoRows));
}

// The children handed out one by one through a reused record carry each
// row's own values: a long text of one row never shows through a shorter
// or empty one of the next.
TEST(DatabaseTest, EachSubtaskHandsOutTheListsRowsInOrder) {
  WithFolder f;
  auto& [dir, db, q, ctx, folder] = f;
  struct Child {
    std::string name, local, error, status;
    int64_t created;
  };
  // The long texts come first and the empty ones directly after, which is the order in which a
  // leftover of the previous row would show.
  const Child children[] = {
      {"a long name of the first child.bin", "/tmp/some/deep/local/folder/first.bin", "a long error text", "failed",
       11},
      {"b", "", "", "queued", 12},
      {" 名 #%+&=? ", "/tmp/名", "", "paused", 13},
  };
  // Has the same parent and a time between the others, so only the user filter keeps it out.
  q.CreateTransferTask(ctx, Task("u2", "download", folder, 12)).value();  // another user's row
  for (const auto& c : children) {
    auto p = Task("u1", "download", folder, c.created, c.status);
    p.Name = c.name;
    p.LocalPath = c.local;
    p.ErrorMsg = c.error;
    q.CreateTransferTask(ctx, p).value();
  }
  auto listed = q.ListTransferSubtasks(ctx, {"u1", folder}).value();
  std::vector<TransferTask> each;
  // The record is reused for the next row, so the callback has to copy what it wants to keep.
  ASSERT_TRUE(q.EachTransferSubtask(ctx, {"u1", folder}, [&](const TransferTask& t) { each.push_back(t); }));
  // Both sizes are checked before the loop indexes the two lists side by side.
  ASSERT_EQ(each.size(), 3u);
  ASSERT_EQ(listed.size(), 3u);
  const char* order[] = {"a long name of the first child.bin", "b", " 名 #%+&=? "};  // oldest first
  for (size_t i = 0; i < each.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(each[i].Name, order[i]);
    EXPECT_EQ(each[i].ID, listed[i].ID);
    EXPECT_EQ(each[i].Name, listed[i].Name);
    EXPECT_EQ(each[i].LocalPath, listed[i].LocalPath);
    EXPECT_EQ(each[i].ErrorMsg, listed[i].ErrorMsg);
    EXPECT_EQ(each[i].Status, listed[i].Status);
    EXPECT_EQ(each[i].ParentID, std::optional<int64_t>(folder));
  }
  EXPECT_EQ(each[1].LocalPath, "");
  EXPECT_EQ(each[1].ErrorMsg, "");
  bool called = false;
  ASSERT_TRUE(q.EachTransferSubtask(ctx, {"u1", std::nullopt}, [&](const TransferTask&) { called = true; }));
  EXPECT_FALSE(called);  // NULL matches nothing
}

// The aggregate's narrow read gives each child's summed columns and the
// path of its identity key: the local path of an upload, the remote path
// of the others, never an import's stored payload.
TEST(DatabaseTest, SubtaskTallyReadsTheSummedColumnsAndTheKeysPath) {
  WithFolder f;
  auto& [dir, db, q, ctx, folder] = f;
  struct Child {
    const char* kind;
    const char* status;
    int64_t total, moved, created;
    const char* wantLocal;
  };
  // The creation times 13, 11 and 12 differ from the order of insertion, so sorting by time is
  // told apart from sorting by ID.
  const Child children[] = {
      {"download", "completed", 4096, 4096, 13, ""},
      {"upload", "running", 100, 40, 11, "/tmp/up/名 #%+&=?.bin"},
      {"import", "failed", 7, 0, 12, ""},
  };
  q.CreateTransferTask(ctx, Task("u2", "download", folder, 12)).value();  // another user's row
  std::vector<int64_t> ids;
  for (const auto& c : children) {
    auto p = Task("u1", c.kind, folder, c.created, c.status);
    p.RemotePath = std::string("/r/") + c.kind;
    // A row whose wanted path is empty is stored with a JSON payload as its local path. Reading ""
    // back then proves that the column was withheld and not merely blank.
    p.LocalPath = *c.wantLocal ? c.wantLocal : R"({"options":{"sshPassword":"enc:v1:secret"}})";
    p.TotalBytes = c.total;
    p.TransferredBytes = c.moved;
    ids.push_back(q.CreateTransferTask(ctx, p).value());
  }
  std::vector<SubtaskTallyRow> got;
  ASSERT_TRUE(q.EachTransferSubtaskTally(ctx, {"u1", folder}, [&](const SubtaskTallyRow& r) { got.push_back(r); }));
  ASSERT_EQ(got.size(), 3u);
  // Indexes into children by creation time: the upload at 11, the import at 12, the download at
  // 13.
  const size_t order[] = {1, 2, 0};  // oldest first
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& want = children[order[i]];
    SCOPED_TRACE(want.kind);
    EXPECT_EQ(got[i].ID, ids[order[i]]);
    EXPECT_EQ(got[i].Kind, want.kind);
    EXPECT_EQ(got[i].RemotePath, std::string("/r/") + want.kind);
    EXPECT_EQ(got[i].LocalPath, want.wantLocal);
    EXPECT_EQ(got[i].Status, want.status);
    EXPECT_EQ(got[i].TotalBytes, want.total);
    EXPECT_EQ(got[i].TransferredBytes, want.moved);
  }
  bool called = false;
  ASSERT_TRUE(q.EachTransferSubtaskTally(ctx, {"u1", std::nullopt}, [&](const SubtaskTallyRow&) { called = true; }));
  EXPECT_FALSE(called);  // NULL matches nothing
}

// The start-up requeue changes exactly the rows the two resets would: the
// user's rows of the kind up to the given ID, "paused" ones always and
// "running" ones only when asked; nothing else is touched.
TEST(DatabaseTest, RequeueStoredTasksChangesOnlyTheResetsRows) {
  // Describes one stored row; the table varies the user, the kind, the status and the position one
  // after another around the rows that should change.
  struct Row {
    const char* user;
    const char* kind;
    const char* status;
    bool beyond;  // stored after the pass's last ID
  };
  const Row rows[] = {
      {"u1", "download", "paused", false}, {"u1", "download", "running", false},
      {"u1", "download", "queued", false}, {"u1", "download", "completed", false},
      {"u1", "download", "failed", false}, {"u1", "download", "preparing", false},
      {"u2", "download", "paused", false}, {"u1", "upload", "running", false},
      {"u1", "download", "paused", true},
  };
  // Each pass gets its own database, since the first one alters the rows.
  for (bool withRunning : {true, false}) {
    SCOPED_TRACE(withRunning ? "with running" : "paused only");
    TempDir dir;
    auto db = OpenAt(Context::Background(), dir / "data.db").value();
    Queries q(*db);
    auto ctx = Context::Background();
    std::vector<int64_t> ids;
    int64_t upTo = 0;
    for (const auto& r : rows) {
      auto p = Task(r.user, r.kind, std::nullopt, 5, r.status, 0);
      // A speed of 9 and a time of 5 differ from the 0 and 77 that the requeue writes, so touched
      // and untouched rows can be told apart by all three columns.
      p.SpeedBps = 9;
      const int64_t id = q.CreateTransferTask(ctx, p).value();
      // Ends as the ID of the last row not marked beyond, the eighth. IDs grow with each insert,
      // so the ninth row lies above the limit although it is paused and otherwise matches.
      if (!r.beyond) upTo = id;
      ids.push_back(id);
    }
    // The rows "beyond" were stored last, after upTo.
    ASSERT_TRUE(q.RequeueStoredTransferTasks(ctx, {77, "u1", "download", upTo}, withRunning));
    for (size_t i = 0; i < std::size(rows); ++i) {
      const auto& r = rows[i];
      SCOPED_TRACE(std::string(r.user) + " " + r.kind + " " + r.status + (r.beyond ? " beyond" : ""));
      // With running rows included, the first two rows change; without them, only the first. The
      // requeue must agree with this rule for all nine.
      const bool changes = std::string(r.user) == "u1" && std::string(r.kind) == "download" && !r.beyond &&
                           (std::string(r.status) == "paused" || (withRunning && std::string(r.status) == "running"));
      auto t = q.GetTransferTask(ctx, ids[i]).value();
      EXPECT_EQ(t.Status, changes ? "queued" : r.status);
      EXPECT_EQ(t.SpeedBps, changes ? 0 : 9);
      EXPECT_EQ(t.UpdatedAt, changes ? 77 : 5);
    }
  }
}

// A file the previous client left behind: the full task table with only the
// indexes of its schema text, its last writes still in the write-ahead log
// (the client was killed). It opens with every row and setting kept, and
// the indexes added since are made.
TEST(DatabaseTest, PreviousVersionsFileKeepsItsRowsAndGainsTheNewIndexes) {
  TempDir dir;
  auto path = dir / "data.db";
  // Has to equal the 500 written into the SQL text below, which cannot use the constant.
  constexpr int kChildren = 500;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Closing the last connection normally copies the log into the database and deletes it. This
    // setting prevents that, so the file is left as a killed process would leave it.
    ASSERT_EQ(sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    // The folder is the first row and gets ID 1, which the children name as their parent. Child i
    // is created at 100 + i, is paused when i is odd and failed when it is even, and has blanks
    // around its name that must survive.
    ASSERT_EQ(sqlite3_exec(raw, R"(
      PRAGMA journal_mode = WAL;
      CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);
      CREATE TABLE transfer_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER,
        user_id TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL, name TEXT NOT NULL, remote_path TEXT NOT NULL,
        local_path TEXT NOT NULL, checksum TEXT NOT NULL DEFAULT '', domain INTEGER NOT NULL, line TEXT NOT NULL,
        scope_type TEXT NOT NULL DEFAULT 'personal', group_id INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL,
        total_bytes INTEGER NOT NULL, transferred_bytes INTEGER NOT NULL, speed_bps INTEGER NOT NULL,
        retry_count INTEGER NOT NULL, max_retries INTEGER NOT NULL, error_msg TEXT NOT NULL,
        is_dir INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
      CREATE INDEX idx_transfer_tasks_kind ON transfer_tasks(kind);
      CREATE INDEX idx_transfer_tasks_parent ON transfer_tasks(parent_id);
      CREATE INDEX idx_transfer_tasks_user_kind ON transfer_tasks(user_id, kind);
      INSERT INTO app_settings VALUES ('auth.user_id', '10001', 5);
      INSERT INTO transfer_tasks (parent_id, user_id, kind, name, remote_path, local_path, domain, line, status,
        total_bytes, transferred_bytes, speed_bps, retry_count, max_retries, error_msg, is_dir, created_at,
        updated_at) VALUES (NULL, '10001', 'download', 'big', '/big/', '/d/big', 1, 'l', 'running', 0, 0, 0, 0, 3,
        '', 1, 100, 100);
      WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 500)
        INSERT INTO transfer_tasks (parent_id, user_id, kind, name, remote_path, local_path, domain, line, status,
        total_bytes, transferred_bytes, speed_bps, retry_count, max_retries, error_msg, is_dir, created_at,
        updated_at) SELECT 1, '10001', 'download', ' f ' || i || ' ', '/big/ f ' || i || ' ', '/d/big/ f ' || i || ' ',
        1, 'l', CASE WHEN i % 2 THEN 'paused' ELSE 'failed' END, i, i / 2, 0, 1, 3,
        CASE WHEN i % 2 THEN '' ELSE 'boom ' || i END, 0, 100 + i, 100 + i FROM c;)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_close(raw), SQLITE_OK);
  }
  ASSERT_TRUE(std::filesystem::exists(dir / "data.db-wal"));  // the rows sit in the log, not yet in the file
  auto db = OpenAt(Context::Background(), path);
  ASSERT_TRUE(db) << db.error().Text();
  Queries q(**db);
  auto ctx = Context::Background();
  EXPECT_EQ(q.GetAppSetting(ctx, "auth.user_id").value(), "10001");
  auto children = q.ListTransferSubtasks(ctx, {"10001", 1}).value();
  ASSERT_EQ(children.size(), size_t{kChildren});
  for (int i = 1; i <= kChildren; ++i) {
    // Children are listed by creation time, and child i was created at 100 + i, so it stands at
    // index i - 1.
    const auto& c = children[i - 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(c.Name, " f " + std::to_string(i) + " ");
    EXPECT_EQ(c.LocalPath, "/d/big/ f " + std::to_string(i) + " ");
    EXPECT_EQ(c.Status, i % 2 ? "paused" : "failed");
    EXPECT_EQ(c.ErrorMsg, i % 2 ? "" : "boom " + std::to_string(i));
    EXPECT_EQ(c.TotalBytes, i);
    // Both SQLite and C++ drop the remainder, so child 7 has 3 bytes transferred on either side.
    EXPECT_EQ(c.TransferredBytes, i / 2);
    EXPECT_EQ(c.RetryCount, 1);
  }
  EXPECT_EQ(q.GetTransferTask(ctx, 1).value().Status, "running");
  auto indexes = Names(**db, "index");
  for (const char* name : {"idx_transfer_tasks_kind", "idx_transfer_tasks_parent", "idx_transfer_tasks_user_kind",
                           "idx_transfer_tasks_parent_created", "idx_transfer_tasks_download_local_path",
                           "idx_transfer_tasks_top_user_status"}) {
    EXPECT_NE(std::find(indexes.begin(), indexes.end(), name), indexes.end()) << name;
  }
  // The keep-awake count reads the top-level rows alone, not every child.
  std::string plan;
  const Arg user[] = {std::string("10001")};
  ASSERT_TRUE((*db)->Query(ctx,
                           "EXPLAIN QUERY PLAN SELECT COUNT(*) FROM transfer_tasks WHERE user_id = ? AND parent_id IS "
                           "NULL AND status IN ('queued', 'preparing', 'running')",
                           user, [&](const Row& r) -> Result<void> {
                             plan += r.Text(3) + "\n";
                             return Ok();
                           }));
  EXPECT_NE(plan.find("idx_transfer_tasks_top_user_status"), std::string::npos) << plan;
  // Only the running folder counts, since it is the one top-level row.
  EXPECT_EQ(q.CountActiveTransferTasks(ctx, "10001").value(), 1);
  // The set operations still find their rows in the migrated file.
  EXPECT_EQ(q.PauseTransferSubtasks(ctx, {200, "10001", 1}).value(), kChildren / 2);
  EXPECT_EQ(q.ResumeTransferSubtasks(ctx, {201, "10001", 1}).value().size(), size_t{kChildren});
  // Runs after the resume and looks for child 7 by its exact path, trailing blank included.
  EXPECT_EQ(q.CountUnfinishedTransferTasksByLocalPath(ctx, "download", "/d/big/ f 7 ").value(), 1);
}

TEST(DatabaseTest, UpsertReplacesValueAndTime) {
  TempDir dir;
  auto db = OpenAt(Context::Background(), dir / "data.db").value();
  Queries q(*db);
  ASSERT_TRUE(q.UpsertAppSetting(Context::Background(), {"k", "a", 1}));
  ASSERT_TRUE(q.UpsertAppSetting(Context::Background(), {"k", "b", 2}));
  // Starts at 0, which neither write uses, so a callback that never ran would not pass for the
  // second write's time.
  int64_t at = 0;
  const Arg args[] = {std::string("k")};
  ASSERT_TRUE(db->QueryRow(Context::Background(), "SELECT updated_at FROM app_settings WHERE key = ?", args,
                           [&](const Row& r) -> Result<void> {
                             at = r.Int(0);
                             return Ok();
                           }));
  EXPECT_EQ(at, 2);
  EXPECT_EQ(q.GetAppSetting(Context::Background(), "k").value(), "b");
}

// A transaction holds the one connection: another thread's writes wait for
// it and are neither swallowed by its rollback nor lost.
TEST(DatabaseTest, RolledBackTransactionLosesNoneOfAnotherThreadsWrites) {
  TempDir dir;
  auto db = OpenAt(Context::Background(), dir / "data.db").value();
  Queries q(*db);
  auto ctx = Context::Background();
  constexpr int kWrites = 50;
  // Holds the writer back until the transaction is open, so its inserts really meet a held
  // connection.
  std::atomic<bool> in_tx{false};
  std::thread writer([&] {
    while (!in_tx) std::this_thread::yield();
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(q.CreateTransferTask(ctx, Task("other", "upload", std::nullopt, i)));
    }
  });
  {
    auto tx = db->Begin(ctx).value();
    // Inside the transaction all writes have to go through qtx. A call on q would wait for the
    // connection that this same thread is holding.
    auto qtx = q.WithTx(*tx);
    in_tx = true;
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(qtx.CreateTransferTask(ctx, Task("mine", "download", std::nullopt, i)));
      // Stretches the transaction to at least 50 * 200 microseconds, 10 ms, which gives the writer
      // time to run into it.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The rollback has to come before the join below, because the writer cannot finish while the
    // connection is held.
    ASSERT_TRUE(tx->Rollback());
  }
  writer.join();
  // Had the writer's inserts slipped into the open transaction, the rollback would have removed
  // them and the count would be below 50.
  EXPECT_EQ(q.ListTransferTasksByKind(ctx, {"other", "upload"}).value().size(), size_t(kWrites));
  EXPECT_TRUE(q.ListTransferTasksByKind(ctx, {"mine", "download"}).value().empty());
}

TEST(DatabaseTest, WaitForHeldConnectionEndsWithCallersDeadline) {
  TempDir dir;
  auto db = OpenAt(Context::Background(), dir / "data.db").value();
  auto tx = db->Begin(Context::Background()).value();
  // The open transaction keeps the connection for the rest of the test, so the read can end only
  // through this 30 ms limit.
  auto ctx = Context::Background().ChildWithTimeout(std::chrono::milliseconds(30));
  auto got = Queries(*db).GetAppSetting(ctx, "k");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::kDeadlineExceeded));
  // The other caller's timeout must leave the transaction usable.
  ASSERT_TRUE(tx->Commit());
}

TEST(DatabaseTest, UncreatableFolderFailsOpen) {
  TempDir home;
  // A regular file takes the place of the configuration folder. Nothing can be created beneath a
  // file, not even by root, for whom missing permissions would be no obstacle.
  auto blocker = home / "file";
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  ScopedEnv xdg("XDG_CONFIG_HOME", blocker.c_str());
  auto db = Open(Context::Background());
  ASSERT_FALSE(db);
  // The error has to name the step that failed, so that a folder problem is not taken for a
  // database one.
  EXPECT_NE(db.error().Text().find("mkdir"), std::string::npos) << db.error().Text();
}

}  // namespace
}  // namespace zentora::db
