// A window shell that records what the services ask of it, and a log that
// records its entries.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "binding/host.h"
#include "internal/logger/logger.h"

namespace zentora::testing {

class RecordingHost final : public shell::Host {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void EmitJSON(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::move(payload_json)});
    log_.push_back("emit " + std::string(name));
  }
  Result<std::vector<std::string>> OpenFileDialog(const shell::FileDialogOptions&) override {
    return Fail(Error::Text(std::string(shell::kDialogCancelled)));
  }
  Result<void> RevealPath(const std::string&, bool) override { return Ok(); }
  Result<void> OpenURL(const std::string&) override { return Ok(); }
  Result<void> OpenPath(const std::string&) override { return Ok(); }
  void Show() override {
    std::lock_guard lock(mu_);
    log_.push_back("show");
  }
  void Quit() override {}
  void InvokeSync(std::function<void()> fn) override { fn(); }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // "show" and "emit <name>" in the order they happened.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> log_;
};

// A RecordingHost for one test; get() is what the code under test is handed.
class ScopedHost {
 public:
  ScopedHost() : host_(std::make_shared<RecordingHost>()) {}
  RecordingHost& operator*() { return *host_; }
  RecordingHost* operator->() { return host_.get(); }
  RecordingHost* get() { return host_.get(); }
  std::shared_ptr<RecordingHost> shared() { return host_; }

 private:
  std::shared_ptr<RecordingHost> host_;
};

class RecordingLogger final : public logger::Logger {
 public:
  struct Entry {
    logger::Level level;
    std::string message;
    logger::Fields fields;
  };
  void Log(logger::Source, logger::Level level, std::string_view message, const logger::Fields& fields) override {
    std::lock_guard lock(mu_);
    entries_.push_back({level, std::string(message), fields});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Makes a RecordingLogger the default log for the life of the object.
class ScopedLogger {
 public:
  ScopedLogger() : log_(std::make_shared<RecordingLogger>()) { logger::SetDefault(log_); }
  ~ScopedLogger() { logger::SetDefault(nullptr); }
  RecordingLogger* operator->() { return log_.get(); }

 private:
  std::shared_ptr<RecordingLogger> log_;
};

}  // namespace zentora::testing
