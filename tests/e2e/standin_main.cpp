// The stand-in service for the Playwright suites: the main API on 127.0.0.1
// seeded with the demo account. It prints "standin-base-url: <url>" once it
// serves, then takes one command per line on standard input and answers each
// with one line:
//   expire   every issued login token stops working (the service answers 176)
//   ping     answers "ok"
// It stops at the end of its input.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "fakes/account_routes.h"
#include "fakes/environment_routes.h"
#include "fakes/main_api.h"

using namespace zentora;

int main() {
  fakes::FakeMainAPI api;
  fakes::AccountState state;
  fakes::SeedDemoAccount(state);
  fakes::InstallAccountRoutes(api, state);
  fakes::EnvironmentState environments;
  fakes::SeedDemoEnvironments(environments);
  environments.authorized = [&state](const std::string& token) {
    std::lock_guard lock(state.mu);
    return state.UserByToken(token) != nullptr;
  };
  fakes::InstallEnvironmentRoutes(api, environments);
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
