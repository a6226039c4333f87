// A Logger that keeps every entry in memory, for checking what a component
// logged without reading files.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/logger/logger.h"

namespace zentora::testing {

class RecordingLogger : public logger::Logger {
 public:
  struct Entry {
    logger::Source source;
    logger::Level level;
    std::string message;
    logger::Fields fields;
  };

  void Log(logger::Source source, logger::Level level, std::string_view message,
           const logger::Fields& fields) override {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{source, level, std::string(message), fields});
  }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace zentora::testing
