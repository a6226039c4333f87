// A database that passes statements to a real one until told to refuse
// writes: the fault that shows what a failed write leaves behind.
#pragma once

#include <atomic>

#include "internal/db/db.h"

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

}  // namespace zentora::testing
