// What the update tests share: a settings store on a real database, the
// package server, and recording stand-ins for the window shell.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "internal/db/db.h"
#include "services/update/service.h"
#include "testlib/temp_dir.h"
#include "update/package_server.h"

namespace zentora::update::testing {

// One emitted event with its decoded payload; `at` is the time the recorder took it in, not the
// time it was sent.
struct SeenEvent {
  std::string name;
  ProgressEvent event;
  std::chrono::steady_clock::time_point at;
};

// Records what the service asks of the shell.
class ShellRecorder {
 public:
  // The hooks keep a pointer to this recorder, so it must outlive each service that holds them.
  // They may run on another thread than the test, hence the lock.
  ShellHooks Hooks() {
    ShellHooks h;
    h.emit = [this](std::string_view name, std::string payload) {
      SeenEvent e{std::string(name), json::Decode<ProgressEvent>(payload).value(), std::chrono::steady_clock::now()};
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    };
    h.quit = [this] {
      std::lock_guard lock(mu_);
      ++quits_;
    };
    h.open_path = [this](const std::string& path) -> Result<void> {
      std::lock_guard lock(mu_);
      opened_.push_back(path);
      // The path is recorded before the failure is returned, so opened() lists failed attempts
      // too.
      if (!open_failure_.empty()) return Fail(Error::Text(open_failure_));
      return Ok();
    };
    return h;
  }
  std::vector<SeenEvent> events() {
    std::lock_guard lock(mu_);
    // Returns a copy, so a test can go through it while emit adds more.
    return events_;
  }
  // The messages of the events, in order.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // events() takes the lock; holding mu_ here as well would deadlock, as std::mutex is not
    // recursive.
    for (const auto& e : events()) out.push_back(e.event.message);
    return out;
  }
  int quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }
  void FailOpen(std::string text) {
    std::lock_guard lock(mu_);
    open_failure_ = std::move(text);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    // Quits, opened paths and a failure set by FailOpen() are kept.
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<SeenEvent> events_;
  int quits_ = 0;
  std::vector<std::string> opened_;
  std::string open_failure_;
};

inline std::string Sha256Hex(std::string_view data) { return encoding::HexEncode(encoding::Sha256(data)); }

// A manifest with one platform entry.
inline std::string ManifestJSON(const std::string& version, const std::string& url, const std::string& checksum,
                                bool mandatory = false, std::string platform = std::string(PlatformKey())) {
  // The date and notes are the ones the check tests expect. The size of 1 is not the package's
  // real size: the progress tests expect the total to match the body served.
  json::Value m = {
      {"version", version},         {"release_date", "2025-01-02"},
      {"release_notes", "notes"},   {"mandatory", mandatory},
      {"minimum_version", "3.0.0"}, {"platforms", {{platform, {{"url", url}, {"size", 1}, {"checksum", checksum}}}}}};
  return m.dump();
}

// Members are destroyed in reverse order: the recorder and the server go first, the store before
// the database it was built on, and the folder holding the database file last.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::OpenAt(ctx_, dir_ / "data.db").value();
    store_ = appconfig::Store::New(ctx_, db::Queries(*db_)).value();
    // Tests list this folder even when nothing was downloaded, so it must exist beforehand.
    std::filesystem::create_directories(dir_ / "tmp");
  }

  Options DefaultOptions() {
    Options o;
    o.manifest_url = server_.ManifestURL();
    o.temp_dir = dir_ / "tmp";
    // Five seconds is generous for loopback; tests of a time limit lower the one they exercise.
    o.first_byte_timeout = std::chrono::seconds(5);
    o.stall_timeout = std::chrono::seconds(5);
    o.progress_interval = std::chrono::milliseconds(100);
    return o;
  }

  std::shared_ptr<Service> Make(Options o) {
    // Services made in one test share store_, and so its settings.
    auto s = std::make_shared<Service>(store_, std::move(o));
    s->SetShellHooks(shell_.Hooks());
    return s;
  }
  std::shared_ptr<Service> Make() { return Make(DefaultOptions()); }

  // Serves `body` as package `name` and offers it in the manifest as 3.2.0.
  std::string Offer(const std::string& name, const std::string& body, Package p = {}) {
    // Replaces any body set in `p`; the argument `body` is what is served and hashed.
    p.body = body;
    server_.SetPackage(name, p);
    auto url = server_.URL("/pkg/" + name);
    server_.SetManifest(ManifestJSON("3.2.0", url, Sha256Hex(body)));
    return url;
  }

  // Offers `url` with `checksum` as 3.2.0 and lets the service check, so
  // that it accepts a download of exactly that package.
  void OfferAndCheck(Service& s, const std::string& url, const std::string& checksum) {
    server_.SetManifest(ManifestJSON("3.2.0", url, checksum));
    auto check = s.CheckForUpdates(ctx_);
    // ASSERT returns from this helper only, so after a failure here the calling test still goes
    // on.
    ASSERT_TRUE(check.has_value()) << check.error().Text();
    ASSERT_TRUE(check->hasUpdate);
    // Leaves the recorder empty, so a test sees just the events of its own download.
    shell_.Clear();
  }

  // Serves and offers a package, then checks.
  std::string OfferChecked(Service& s, const std::string& name, const std::string& body, Package p = {}) {
    auto url = Offer(name, body, p);
    // Publishes the manifest again with the same URL and checksum, then runs the check that makes
    // the service accept the package.
    OfferAndCheck(s, url, Sha256Hex(body));
    return url;
  }

  ::zentora::testing::TempDir dir_;
  ::zentora::testing::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1"};
  ::zentora::testing::ScopedEnv http_proxy_{"http_proxy", nullptr};
  Context ctx_ = Context::Background();
  std::unique_ptr<db::Database> db_;
  std::shared_ptr<appconfig::Store> store_;
  PackageServer server_;
  ShellRecorder shell_;
};

}  // namespace zentora::update::testing
