// A cloud file service wired to the stand-ins: the main API with the file
// grant and course routes, one region file server, a real token store over
// a real settings database, and a profile that lists the region server's
// line for the personal space, team 5 (writable), team 6 (read only) and
// course 3, all in region 1.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/settings_fixture.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "fakes/file_grant_routes.h"
#include "fakes/main_api.h"
#include "fakes/region_file_server.h"
#include "services/auth/token_store.h"
#include "services/fs/fs_service.h"
#include "services/fs/transfer.h"
#include "testlib/temp_dir.h"

namespace zentora::fs::testing {

using namespace std::chrono_literals;

inline constexpr int64_t kRegion = 1;
inline constexpr int64_t kTeam = 5;
inline constexpr int64_t kReadOnlyTeam = 6;
inline constexpr int64_t kCourse = 3;
inline constexpr const char* kLogin = "login-token-1";

// Records every report; optionally cancels the transfer once `cancel_at`
// bytes were reported.
class RecordingReporter : public ProgressReporter {
 public:
  struct Report_ {
    int64_t bytes;
    int64_t speed;
  };
  void Report(int64_t bytes, int64_t speed) override {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      reports_.push_back({bytes, speed});
      if (cancel_ && bytes >= cancel_at_) cancel = std::exchange(cancel_, nullptr);
    }
    max_bytes_ = std::max<int64_t>(max_bytes_.load(), bytes);
    if (cancel) cancel();
  }
  void CancelAt(int64_t bytes, std::function<void()> cancel) {
    std::lock_guard lock(mu_);
    cancel_at_ = bytes;
    cancel_ = std::move(cancel);
  }
  std::vector<Report_> reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  int64_t max_bytes() const { return max_bytes_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<Report_> reports_;
  std::atomic<int64_t> max_bytes_{0};
  int64_t cancel_at_ = 0;
  std::function<void()> cancel_;
};

// Bytes that differ from position to position, so a spliced or shifted
// file never passes for the right one.
inline std::string PatternBytes(size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

inline std::string Sha256Hex(std::string_view data) { return encoding::HexEncode(encoding::Sha256(data)); }

inline void WriteLocal(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(paths::WriteFileAtomic(p, data, 0644));
}

inline std::string ReadLocal(const std::filesystem::path& p) { return paths::ReadFile(p).value_or("<missing>"); }

class FsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Start());
    ASSERT_TRUE(files_.Start());
    grants_.Install(api_);
    grants_.SetLoginToken(kLogin);
    grants_.SetTeam(kTeam, true);
    grants_.SetTeam(kReadOnlyTeam, false);
    grants_.SetCourse(kCourse, {.source = "mnt/c1"});
    store_ = auth::NewTokenStore(settings_.store);
    ASSERT_TRUE(store_->Save(ctx_, kLogin));
    profile_ = ProfileFor(files_.URL());
    options_.api_base = api_.BaseURL();
    options_.operation_timeout = 5s;
    options_.start_background = false;
    options_.stall_limit = 10s;
    options_.probe_timeout = 1s;
  }

  void TearDown() override {
    api_.Release();
    files_.Release();
    // A grant the test let go may still be issuing its token on the file
    // server: the main API's handlers end before the file server goes.
    api_.Stop();
  }

  // The service, built on first use so a test can change the options first.
  FsService& svc() {
    std::call_once(svc_once_, [this] {
      svc_ = NewFsService(
          store_,
          [this](const Context& ctx) -> Result<auth::UserProfile> {
            // A blocked read waits on the service: it ends with the caller's
            // context, or when the test lets it go.
            auto wake = ctx.OnDone([this] {
              std::lock_guard l(profile_mu_);
              profile_cv_.notify_all();
            });
            std::unique_lock lock(profile_mu_);
            ++profile_reads_;
            profile_cv_.notify_all();
            profile_cv_.wait(lock, [&] { return !block_profile_ || ctx.Done(); });
            if (block_profile_) return Fail(ctx.Err().error());
            return profile_;
          },
          options_);
    });
    return *svc_;
  }

  // A profile offering `line` to every scope of the region.
  static auth::UserProfile ProfileFor(const std::string& line) {
    auto region = [&](int64_t domain) {
      auth::DomainServicesVolume r;
      r.domain = domain;
      r.services = auth::ServiceMap{{"fs", auth::ServiceAccess{{{"main", line + "/", 10}}}}};
      return r;
    };
    auth::UserProfile p;
    p.domainServicesVolume = {region(kRegion)};
    for (int64_t team : {kTeam, kReadOnlyTeam}) {
      auth::TeamSelector t;
      t.groupId = team;
      t.domainServicesVolume = {region(kRegion)};
      p.teamSelectors.push_back(t);
    }
    auth::CourseSelector c;
    c.courseId = kCourse;
    c.domainServicesVolume = {region(kRegion)};
    p.courseSelectors.push_back(c);
    return p;
  }

  bool WaitForProfileReads(int n) {
    std::unique_lock lock(profile_mu_);
    return profile_cv_.wait_for(lock, 5s, [&] { return profile_reads_ >= n; });
  }

  void ReleaseProfile() {
    std::lock_guard lock(profile_mu_);
    block_profile_ = false;
    profile_cv_.notify_all();
  }

  void AllowLine(const std::string& line) {
    std::lock_guard lock(profile_mu_);
    auto extra = ProfileFor(line);
    auto& services = *profile_.domainServicesVolume[0].services;
    services["extra"] = (*extra.domainServicesVolume[0].services)["fs"];
  }

  std::string Line() const { return files_.URL(); }

  std::vector<fakes::RecordedRequest> Grants() const { return api_.Requests("POST", "/auth/grant"); }

  Result<void> Download(std::string_view remote, const std::filesystem::path& local, ProgressReporter* r = nullptr,
                        const Context* ctx = nullptr) {
    return DownloadFile(ctx ? *ctx : ctx_, &svc(), kRegion, Line(), remote, local.string(), "", 0, r);
  }
  Result<void> Upload(const std::filesystem::path& local, std::string_view remote, std::string_view checksum = "",
                      ProgressReporter* r = nullptr, const Context* ctx = nullptr) {
    return UploadFileWithChecksum(ctx ? *ctx : ctx_, &svc(), kRegion, Line(), local.string(), remote, "", 0, checksum,
                                  r);
  }

  Context ctx_ = Context::Background();
  zentora::testing::SettingsFixture settings_;
  zentora::testing::TempDir local_;
  fakes::FakeMainAPI api_;
  fakes::RegionFileServer files_;
  fakes::FileGrantRoutes grants_{files_};
  std::shared_ptr<auth::ConfigTokenStore> store_;
  std::mutex profile_mu_;
  std::condition_variable profile_cv_;
  auth::UserProfile profile_;
  std::atomic<int> profile_reads_{0};
  bool block_profile_ = false;  // guarded by profile_mu_
  FsOptions options_;
  std::once_flag svc_once_;
  std::shared_ptr<FsService> svc_;
};

// Matches a coded error.
inline ::testing::AssertionResult IsCoded(const Result<void>& r, int64_t code, std::string_view message) {
  if (r) return ::testing::AssertionFailure() << "succeeded";
  auto coded = r.error().AsCoded();
  if (!coded) return ::testing::AssertionFailure() << "not coded: " << r.error().Text();
  if (coded->code != code || coded->message != message) return ::testing::AssertionFailure() << r.error().Text();
  return ::testing::AssertionSuccess();
}

template <typename T>
::testing::AssertionResult IsCoded(const Result<T>& r, int64_t code, std::string_view message) {
  if (r) return ::testing::AssertionFailure() << "succeeded";
  return IsCoded(Result<void>(std::unexpected(r.error())), code, message);
}

}  // namespace zentora::fs::testing
