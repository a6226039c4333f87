#include "internal/db/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "base/paths.h"

namespace zentora::db {

namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS transfer_tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent_id INTEGER,
  user_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  remote_path TEXT NOT NULL,
  local_path TEXT NOT NULL,
  checksum TEXT NOT NULL DEFAULT '',
  domain INTEGER NOT NULL,
  line TEXT NOT NULL,
  scope_type TEXT NOT NULL DEFAULT 'personal',
  group_id INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  total_bytes INTEGER NOT NULL,
  transferred_bytes INTEGER NOT NULL,
  speed_bps INTEGER NOT NULL,
  retry_count INTEGER NOT NULL,
  max_retries INTEGER NOT NULL,
  error_msg TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_transfer_tasks_kind ON transfer_tasks(kind);
CREATE INDEX IF NOT EXISTS idx_transfer_tasks_parent ON transfer_tasks(parent_id);
)sql";

// Columns added to task tables of older layouts, in this order.
constexpr std::pair<std::string_view, std::string_view> kTaskColumns[] = {
    {"retry_count", "ALTER TABLE transfer_tasks ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0"},
    {"max_retries", "ALTER TABLE transfer_tasks ADD COLUMN max_retries INTEGER NOT NULL DEFAULT 3"},
    {"scope_type", "ALTER TABLE transfer_tasks ADD COLUMN scope_type TEXT NOT NULL DEFAULT 'personal'"},
    {"group_id", "ALTER TABLE transfer_tasks ADD COLUMN group_id INTEGER NOT NULL DEFAULT 0"},
    {"checksum", "ALTER TABLE transfer_tasks ADD COLUMN checksum TEXT NOT NULL DEFAULT ''"},
    {"user_id", "ALTER TABLE transfer_tasks ADD COLUMN user_id TEXT NOT NULL DEFAULT ''"},
};

Error ContextError(const Context& ctx) {
  auto err = ctx.Err();
  return err ? Error::Cancelled() : err.error();
}

// Interrupts the connection's running statement when the context ends; the
// registration is dropped only after the statement has been reset, so a late
// interrupt finds nothing running and is a no-op.
struct InterruptOnDone {
  InterruptOnDone(const Context& ctx, sqlite3* conn) : reg(ctx.OnDone([conn] { sqlite3_interrupt(conn); })) {}
  DoneRegistration reg;
};

}  // namespace

int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<int64_t> Row::NullableInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return sqlite3_column_int64(stmt_, col);
}

std::string Row::Text(int col) const {
  std::string out;
  TextInto(col, out);
  return out;
}

void Row::TextInto(int col, std::string& out) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (!p) {
    out.clear();
    return;
  }
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<void> DBTX::QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args, const RowFunc& fn) {
  bool found = false;
  TRY(Query(ctx, sql, args, [&](const Row& row) -> Result<void> {
    if (found) return Ok();
    found = true;
    return fn(row);
  }));
  if (!found) return Fail(Error::NoRows());
  return Ok();
}

namespace {

// The database file, and the journal files SQLite creates with the file's
// own mode, are the user's alone: the file is created 0600 before SQLite
// opens it, and files an earlier version left readable by others are made
// private. A failure here is left for SQLite's own open to report.
void MakeDatabaseFilesPrivate(const std::filesystem::path& path) {
  const std::string& name = path.native();
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto side = path;
    side += suffix;
    if (::stat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(side.c_str(), st.st_mode & 0700);
    }
  }
}

}  // namespace

Result<std::unique_ptr<Database>> Database::OpenPath(const std::filesystem::path& path) {
  MakeDatabaseFilesPrivate(path);
  std::unique_ptr<Database> db(new Database());
  db->path_ = path;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(path.c_str(), &db->conn_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db->conn_ ? db->LastError(rc) : Error::Database(rc, sqlite3_errstr(rc));
    db->Close();
    return Fail(err);
  }
  sqlite3_extended_result_codes(db->conn_, 1);
  for (std::string_view pragma :
       {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
    rc = sqlite3_exec(db->conn_, std::string(pragma).c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      Error err = db->LastError(rc);
      db->Close();
      return Fail(err);
    }
  }
  return db;
}

Database::~Database() { Close(); }

void Database::Close() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  stmts_.clear();
  if (conn_) sqlite3_close_v2(conn_);
  conn_ = nullptr;
}

std::string Database::LibraryVersion() { return sqlite3_libversion(); }

Error Database::LastError(int rc) const {
  int code = conn_ ? sqlite3_extended_errcode(conn_) : rc;
  if (code == SQLITE_OK) code = rc;
  std::string msg = conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc);
  msg += " (" + std::to_string(code) + ")";
  return Error::Database(code, std::move(msg));
}

Result<void> Database::Acquire(const Context& ctx) {
  if (ctx.Done()) return Fail(ContextError(ctx));
  std::unique_lock lock(mu_);
  if (!busy_) {
    busy_ = true;
    return Ok();
  }
  // The context's wake-up must not take mu_ (the context's lock is taken
  // under mu_ below), so it only pokes the condition; the timed wait covers a
  // poke that lands between the check and the wait.
  std::atomic<bool> woken{false};
  auto reg = ctx.OnDone([&] {
    woken = true;
    cv_.notify_all();
  });
  while (busy_) {
    if (woken || ctx.Done()) return Fail(ContextError(ctx));
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  busy_ = true;
  return Ok();
}

void Database::Release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_all();
}

Result<sqlite3_stmt*> Database::Prepare(std::string_view sql) {
  if (!conn_) return Fail(Error::Text("sql: database is closed"));
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
  std::string key(sql);
  sqlite3_stmt* stmt = nullptr;
  int rc =
      sqlite3_prepare_v3(conn_, key.c_str(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return Fail(LastError(rc));
  stmts_.emplace(std::move(key), stmt);
  return stmt;
}

namespace {

Result<void> Bind(sqlite3_stmt* stmt, std::span<const Arg> args, sqlite3* conn) {
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else {
            // The arguments outlive the statement's run, and the bindings
            // are cleared before the run returns: SQLite need not copy them.
            return sqlite3_bind_text(stmt, idx, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) {
      return Fail(Error::Database(sqlite3_extended_errcode(conn), sqlite3_errmsg(conn)));
    }
  }
  return Ok();
}

// Resets and clears a cached statement when a run of it ends.
struct StmtReset {
  sqlite3_stmt* stmt;
  ~StmtReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

Result<ExecResult> Database::ExecHeld(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  ExecResult out;
  TRY(QueryHeld(ctx, sql, args, nullptr));
  out.last_insert_id = sqlite3_last_insert_rowid(conn_);
  out.rows_affected = sqlite3_changes64(conn_);
  return out;
}

Result<void> Database::QueryHeld(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                                 const RowFunc& fn) {
  if (ctx.Done()) return Fail(ContextError(ctx));
  auto* stmt = TRY(Prepare(sql));
  std::optional<InterruptOnDone> interrupt;
  {
    StmtReset reset{stmt};
    TRY(Bind(stmt, args, conn_));
    interrupt.emplace(ctx, conn_);
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc == SQLITE_ROW) {
        if (fn) TRY(fn(Row(stmt)));
        continue;
      }
      if ((rc & 0xff) == SQLITE_INTERRUPT && ctx.Done()) return Fail(ContextError(ctx));
      return Fail(LastError(rc));
    }
  }
  return Ok();
}

Result<ExecResult> Database::Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  TRY(Acquire(ctx));
  auto result = ExecHeld(ctx, sql, args);
  Release();
  return result;
}

Result<void> Database::Query(const Context& ctx, std::string_view sql, std::span<const Arg> args, const RowFunc& fn) {
  TRY(Acquire(ctx));
  auto result = QueryHeld(ctx, sql, args, fn);
  Release();
  return result;
}

Result<void> Database::ExecScript(const Context& ctx, std::string_view sql) {
  TRY(Acquire(ctx));
  Result<void> result;
  if (!conn_) {
    result = Fail(Error::Text("sql: database is closed"));
  } else {
    InterruptOnDone interrupt(ctx, conn_);
    int rc = sqlite3_exec(conn_, std::string(sql).c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) result = Fail(LastError(rc));
  }
  Release();
  return result;
}

Result<void> Database::Ping(const Context& ctx) { return Query(ctx, "SELECT 1", {}, nullptr); }

Result<std::unique_ptr<Tx>> Database::Begin(const Context& ctx) {
  TRY(Acquire(ctx));
  auto begun = ExecHeld(ctx, "BEGIN", {});
  if (!begun) {
    Release();
    return Fail(begun.error());
  }
  return std::unique_ptr<Tx>(new Tx(*this));
}

Tx::~Tx() {
  if (open_) (void)Rollback();
}

Result<ExecResult> Tx::Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args) {
  if (!open_) return Fail(Error::Text("sql: transaction has already been committed or rolled back"));
  return db_.ExecHeld(ctx, sql, args);
}

Result<void> Tx::Query(const Context& ctx, std::string_view sql, std::span<const Arg> args, const RowFunc& fn) {
  if (!open_) return Fail(Error::Text("sql: transaction has already been committed or rolled back"));
  return db_.QueryHeld(ctx, sql, args, fn);
}

Result<void> Tx::Finish(std::string_view sql) {
  if (!open_) return Fail(Error::Text("sql: transaction has already been committed or rolled back"));
  auto result = db_.ExecHeld(Context::Background(), sql, {});
  if (!result && sql == "COMMIT" && sqlite3_get_autocommit(db_.conn_) == 0) {
    // A failed commit leaves the transaction open: end it so the connection
    // is not handed on inside it.
    (void)db_.ExecHeld(Context::Background(), "ROLLBACK", {});
  }
  open_ = false;
  db_.Release();
  if (!result) return Fail(result.error());
  return Ok();
}

Result<void> Tx::Commit() { return Finish("COMMIT"); }
Result<void> Tx::Rollback() { return Finish("ROLLBACK"); }

Result<std::filesystem::path> DefaultPath() {
  auto base = paths::ConfigBaseDir();
  if (!base) return Fail(base.error().Wrap("resolve config dir"));
  auto dir = *base / "zentora";
  TRY(paths::MakePrivateDirs(dir));
  return dir / "data.db";
}

Result<std::unique_ptr<Database>> OpenAt(const Context& ctx, const std::filesystem::path& path) {
  auto db = TRY(Database::OpenPath(path));
  if (auto ok = db->Ping(ctx); !ok) {
    db->Close();
    return Fail(ok.error());
  }
  if (auto ok = EnsureSchema(ctx, *db); !ok) {
    db->Close();
    return Fail(ok.error());
  }
  return db;
}

Result<std::unique_ptr<Database>> Open(const Context& ctx) {
  auto path = TRY(DefaultPath());
  return OpenAt(ctx, path);
}

namespace {

Result<void> EnsureTransferTaskColumns(const Context& ctx, Database& db) {
  auto exists = db.QueryRow(ctx, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='transfer_tasks'", {},
                            [](const Row&) { return Ok(); });
  if (!exists) {
    if (exists.error().Is(ErrorKind::kNoRows)) return Ok();
    return exists;
  }
  std::vector<std::string> names;
  TRY(db.Query(ctx, "PRAGMA table_info(transfer_tasks)", {}, [&](const Row& row) -> Result<void> {
    names.push_back(row.Text(1));
    return Ok();
  }));
  for (const auto& [column, statement] : kTaskColumns) {
    if (std::find(names.begin(), names.end(), column) != names.end()) continue;
    TRY(db.Exec(ctx, statement));
  }
  TRY(db.Exec(ctx, "CREATE INDEX IF NOT EXISTS idx_transfer_tasks_user_kind ON transfer_tasks(user_id, kind)"));
  // A folder's children are listed oldest first: the index hands them out
  // in that order (created_at, then the row ID it holds), with no sort.
  TRY(db.Exec(ctx,
              "CREATE INDEX IF NOT EXISTS idx_transfer_tasks_parent_created ON transfer_tasks(parent_id, created_at)"));
  // The free-name check of queued downloads looks their rows up by local
  // path; other kinds keep other things there (an import's payload).
  TRY(db.Exec(ctx,
              "CREATE INDEX IF NOT EXISTS idx_transfer_tasks_download_local_path ON transfer_tasks(local_path) "
              "WHERE kind = 'download'"));
  // The keep-awake poll counts the user's active top-level tasks every few
  // seconds: from an index of the top-level rows alone it reads only those,
  // however many children the folders hold, and a child's state change never
  // touches it.
  TRY(db.Exec(ctx,
              "CREATE INDEX IF NOT EXISTS idx_transfer_tasks_top_user_status ON transfer_tasks(user_id, status) "
              "WHERE parent_id IS NULL"));
  return Ok();
}

}  // namespace

Result<void> EnsureSchema(const Context& ctx, Database& db) {
  if (kSchema.empty()) return Fail(Error::Text("schema SQL is empty"));
  TRY_WRAP(db.ExecScript(ctx, kSchema), "apply schema");
  TRY_WRAP(EnsureTransferTaskColumns(ctx, db), "apply transfer task migration");
  return Ok();
}

}  // namespace zentora::db
