// The real executable as a first instance in browser mode, in a private
// home, driven as its page would drive it.
#pragma once

#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "binding/bind.h"
#include "shell/process.h"
#include "testlib/event_stream.h"
#include "testlib/temp_dir.h"

namespace zentora::testing {

using Env = std::map<std::string, std::optional<std::string>>;

// A private home for one run: configuration, runtime folder, no display.
class Home {
 public:
  Home() {
    std::filesystem::create_directories(dir_.path() / "config");
    std::filesystem::create_directories(dir_.path() / "run");
    ::chmod((dir_.path() / "run").c_str(), 0700);
  }
  Env env() const {
    return Env{{"HOME", dir_.path().string()},
               {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
               {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt},
               {"ZENTORA_BROWSER_MODE", std::nullopt},
               {"ZENTORA_ENV", std::nullopt}};
  }
  std::filesystem::path path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A first instance in browser mode, with its event stream read as a page would.
class FirstInstance {
 public:
  FirstInstance(const Home& home, std::vector<std::string> args, Env extra = {}) : home_(home) {
    url_file_ = (home.path() / "browser-url").string();
    auto env = home.env();
    for (auto& [k, v] : extra) env[k] = v;
    env["ZENTORA_BROWSER_MODE"] = "1";
    env["ZENTORA_BROWSER_URL_FILE"] = url_file_;
    args.insert(args.begin(), QUORREL_BINARY);
    process_ = std::make_unique<Process>(args, env);
  }
  ~FirstInstance() {
    // The stream ends with the process.
    process_.reset();
    events_.reset();
  }

  // Waits for the start URL, takes the cookie, opens the event stream and
  // posts ready.
  bool Connect() {
    for (int i = 0; i < 300 && !std::filesystem::exists(url_file_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(url_file_);
    std::string url;
    std::getline(in, url);
    std::smatch m;
    if (!std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?zentora_secret=([0-9a-f]+))")))
      return false;
    port_ = std::stoi(m[1]);
    cookie_ = "zentora_secret=" + m[2].str();
    events_ = std::make_unique<EventStream>(port_, httplib::Headers{{"Cookie", cookie_}});
    if (!WaitFor(": open")) return false;
    auto res = Post("/__runtime/ready");
    return res && res->status == 200;
  }

  httplib::Result Post(const std::string& path, const std::string& body = "{}") {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return c.Post(path.c_str(), {{"Cookie", cookie_}, {"Origin", "http://127.0.0.1:" + std::to_string(port_)}}, body,
                  "application/json");
  }

  // Calls "<package>.<Type>.<Method>" and returns the reply's body.
  std::string Call(const std::string& package, const std::string& type, const std::string& method,
                   const std::string& args) {
    auto res = Post("/__runtime/call", R"({"callId":")" + method + std::to_string(++calls_) + R"(","methodId":)" +
                                           std::to_string(shell::MethodID(package, type, method)) + R"(,"args":)" +
                                           args + "}");
    return res ? res->body : "no reply";
  }

  bool WaitFor(const std::string& needle) { return events_ && events_->WaitFor(needle); }
  int port() const { return port_; }
  const std::string& cookie() const { return cookie_; }
  int pid() const { return process_->pid(); }
  std::string stream() { return events_ ? events_->text() : ""; }
  ProcessResult Quit() {
    Post("/__runtime/quit");
    return process_->Wait(std::chrono::seconds(20));
  }

 private:
  const Home& home_;
  std::string url_file_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string cookie_;
  std::unique_ptr<EventStream> events_;
  int calls_ = 0;
};

}  // namespace zentora::testing
