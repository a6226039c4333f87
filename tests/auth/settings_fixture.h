// A real settings store over a real SQLite file in a private folder, with a
// switch that makes the database refuse writes.
#pragma once

#include <atomic>
#include <memory>

#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "testlib/temp_dir.h"

namespace zentora::testing {

class RefusingDB final : public db::DBTX {
 public:
  explicit RefusingDB(db::Database& real) : real_(real) {}
  Result<db::ExecResult> Exec(const Context& ctx, std::string_view sql, std::span<const db::Arg> args) override {
    if (refuse_writes) return Fail(Error::Database(8, "attempt to write a readonly database"));
    return real_.Exec(ctx, sql, args);
  }
  Result<void> Query(const Context& ctx, std::string_view sql, std::span<const db::Arg> args,
                     const db::RowFunc& fn) override {
    return real_.Query(ctx, sql, args, fn);
  }
  std::atomic<bool> refuse_writes = false;

 private:
  db::Database& real_;
};

struct SettingsFixture {
  SettingsFixture() {
    database = db::OpenAt(Context::Background(), dir / "data.db").value();
    faulty = std::make_unique<RefusingDB>(*database);
    store = appconfig::Store::New(Context::Background(), db::Queries(*faulty)).value();
  }
  // A fresh store over the same file, as the next run of the program sees it.
  std::unique_ptr<appconfig::Store> Reopen() const {
    return appconfig::Store::New(Context::Background(), db::Queries(*database)).value();
  }

  TempDir dir;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<RefusingDB> faulty;
  std::unique_ptr<appconfig::Store> store;
};

}  // namespace zentora::testing
