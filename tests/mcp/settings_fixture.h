// A real settings database in a private folder, with the settings service
// over it: what the tools read and write in these suites.
#pragma once

#include <memory>

#include "internal/appconfig/store.h"
#include "internal/db/db.h"
#include "internal/db/queries.h"
#include "services/setting/setting_service.h"
#include "testlib/temp_dir.h"

namespace zentora::mcp {

struct SettingsFixture {
  SettingsFixture() {
    db = db::OpenAt(ctx, dir / "data.db").value();
    store = std::shared_ptr<appconfig::Store>(appconfig::Store::New(ctx, db::Queries(*db)).value().release());
    settings = std::shared_ptr<setting::SettingService>(setting::SettingService::New("zentora", store).value());
  }

  testing::TempDir dir;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "config").c_str()};
  testing::ScopedEnv home{"HOME", dir.path().c_str()};
  Context ctx = Context::Background();
  std::unique_ptr<db::Database> db;
  std::shared_ptr<appconfig::Store> store;
  std::shared_ptr<setting::SettingService> settings;
};

}  // namespace zentora::mcp
