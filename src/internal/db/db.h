// The process's one SQLite connection and the interface the typed queries run
// on (the connection itself or an open transaction).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/context.h"
#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zentora::db {

// One bound parameter.
using Arg = std::variant<std::nullptr_t, int64_t, std::string>;

// NULL when the value is absent, else the integer.
inline Arg NullableInt(const std::optional<int64_t>& v) { return v ? Arg(*v) : Arg(nullptr); }

// The current row of a running query; valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int64_t Int(int col) const;
  std::optional<int64_t> NullableInt(int col) const;
  std::string Text(int col) const;
  // Puts the text of the column into `out`, reusing its buffer.
  void TextInto(int col, std::string& out) const;
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

struct ExecResult {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
};

using RowFunc = std::function<Result<void>(const Row&)>;

// What the queries run on: the connection or a transaction of it.
class DBTX {
 public:
  virtual ~DBTX() = default;
  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args = {}) = 0;
  // Runs the query, calling fn for each row; the statement is finished before
  // this returns, whatever happens.
  virtual Result<void> Query(const Context& ctx, std::string_view sql, std::span<const Arg> args,
                             const RowFunc& fn) = 0;
  // Like Query, for exactly one row: the NoRows failure when there is none.
  Result<void> QueryRow(const Context& ctx, std::string_view sql, std::span<const Arg> args, const RowFunc& fn);
};

class Tx;

// The single connection. Statements from any thread run one at a time; an
// open transaction holds the connection until it commits or rolls back, so
// every other statement waits for it (bounded by its own call context).
class Database final : public DBTX {
 public:
  // Opens (creating when missing) the file at `path` read-write, runs the
  // pragmas busy_timeout 5000, journal_mode WAL and synchronous NORMAL.
  static Result<std::unique_ptr<Database>> OpenPath(const std::filesystem::path& path);
  ~Database() override;

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args = {}) override;
  Result<void> Query(const Context& ctx, std::string_view sql, std::span<const Arg> args, const RowFunc& fn) override;

  // Begins a deferred transaction; the connection is held by it from now on.
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx);
  // Checks that the connection answers.
  Result<void> Ping(const Context& ctx);
  // Executes several statements in one call (the schema text).
  Result<void> ExecScript(const Context& ctx, std::string_view sql);
  // Closes the connection; later calls fail.
  void Close();

  const std::filesystem::path& path() const { return path_; }
  // The SQLite library's version, e.g. "3.53.2".
  static std::string LibraryVersion();

 private:
  friend class Tx;
  Database() = default;

  // Waits until no one else holds the connection, then holds it.
  Result<void> Acquire(const Context& ctx);
  void Release();
  // Runs with the connection already held by the caller.
  Result<ExecResult> ExecHeld(const Context& ctx, std::string_view sql, std::span<const Arg> args);
  Result<void> QueryHeld(const Context& ctx, std::string_view sql, std::span<const Arg> args, const RowFunc& fn);
  Result<sqlite3_stmt*> Prepare(std::string_view sql);
  Error LastError(int rc) const;

  sqlite3* conn_ = nullptr;
  std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  // Statements by their text, looked up without copying the text.
  struct SQLHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, SQLHash, std::equal_to<>> stmts_;  // touched only while held
};

// A deferred transaction that holds the connection until Commit or Rollback;
// destroying an open one rolls it back.
class Tx final : public DBTX {
 public:
  ~Tx() override;
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const Arg> args = {}) override;
  Result<void> Query(const Context& ctx, std::string_view sql, std::span<const Arg> args, const RowFunc& fn) override;
  Result<void> Commit();
  Result<void> Rollback();

 private:
  friend class Database;
  explicit Tx(Database& db) : db_(db) {}
  Result<void> Finish(std::string_view sql);
  Database& db_;
  bool open_ = true;
};

// The default location: "data.db" in the "zentora" configuration folder,
// which is created (mode 0700) with its parents.
Result<std::filesystem::path> DefaultPath();

// Opens the database at its default location, checks it and applies the
// schema and column migration; the handle is closed again on any failure.
Result<std::unique_ptr<Database>> Open(const Context& ctx);
// The same at a given path (tests, tools).
Result<std::unique_ptr<Database>> OpenAt(const Context& ctx, const std::filesystem::path& path);

// Creates the tables and indexes when missing and adds missing task columns.
Result<void> EnsureSchema(const Context& ctx, Database& db);

}  // namespace zentora::db
