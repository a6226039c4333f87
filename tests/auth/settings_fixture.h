// A real settings store over a real SQLite file in a private folder, with a
// switch that makes the database refuse writes.
#pragma once

#include <atomic>
#include <memory>

#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "testlib/refusing_db.h"
#include "testlib/temp_dir.h"

namespace zentora::testing {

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
  std::shared_ptr<appconfig::Store> store;
};

}  // namespace zentora::testing
