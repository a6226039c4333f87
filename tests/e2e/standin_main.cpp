// The stand-in service for the Playwright suites: the main API on 127.0.0.1
// seeded with the demo account and its instances, with the monitor ("/mapi")
// and content ("/capi") APIs on the same host, as the service offers them.
// It prints "standin-base-url: <url>" once it serves, then takes one command
// per line on standard input and answers each with one line:
//   expire   every issued login token stops working (the service answers 176)
//   expire-once <main|monitor|content> <METHOD> <path>
//            the next request of that method and path answers 176 (the
//            path as the API sees it, e.g. "/mon/node" of the monitor API)
//   ping     answers "ok"
// It stops at the end of its input.
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "fakes/account_routes.h"
#include "fakes/instance_routes.h"
#include "fakes/main_api.h"

using namespace zentora;

int main() {
  fakes::FakeMainAPI api;
  fakes::AccountState state;
  fakes::InstanceState instances;
  auto monitor = std::make_shared<fakes::FakeService>("/mapi");
  auto content = std::make_shared<fakes::FakeService>("/capi");
  fakes::SeedDemoAccount(state);
  fakes::SeedDemoInstances(state, instances);
  fakes::InstallAccountRoutes(api, state);
  fakes::InstallInstanceRoutes(api, *monitor, *content, state, instances);
  api.Mount(monitor);
  api.Mount(content);
  if (auto started = api.Start(); !started) {
    std::fprintf(stderr, "stand-in: %s\n", started.error().Text().c_str());
    return 1;
  }
  std::printf("standin-base-url: %s\n", api.BaseURL().c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string reply = "unknown command";
    if (line == "ping") {
      reply = "ok";
    } else if (line.starts_with("expire-once ")) {
      std::istringstream words(line.substr(12));
      std::string which, method, path;
      words >> which >> method >> path;
      fakes::FakeService* target = which == "main"      ? static_cast<fakes::FakeService*>(&api)
                                   : which == "monitor" ? monitor.get()
                                   : which == "content" ? content.get()
                                                        : nullptr;
      if (target != nullptr && !method.empty() && !path.empty()) {
        target->SetFault({.method = method, .path = path, .times = 1, .code = 176, .msg = "登录已过期，请重新登录"});
        reply = "ok";
      }
    } else if (line == "expire") {
      std::lock_guard lock(state.mu);
      for (auto& user : state.users) user.token.clear();
      reply = "ok";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  api.Stop();
  return 0;
}
