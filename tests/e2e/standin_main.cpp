// The stand-in service for the Playwright suites: the main API on 127.0.0.1
// seeded with the demo account. It prints "standin-base-url: <url>" once it
// serves, then takes one command per line on standard input and answers each
// with one line:
//   expire   every issued login token stops working (the service answers 176)
//   ping     answers "ok"
//   recharge-paid-after N
//            a recharge order turns paid at its N-th read (0: never); "ok"
//   last-body METHOD PATH
//            the body of the latest request to PATH (under the API prefix),
//            on one line, or "none"
// It stops at the end of its input.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "fakes/account_routes.h"
#include "fakes/main_api.h"

using namespace zentora;

int main() {
  fakes::FakeMainAPI api;
  fakes::AccountState state;
  fakes::SeedDemoAccount(state);
  fakes::InstallAccountRoutes(api, state);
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
    } else if (line.rfind("recharge-paid-after ", 0) == 0) {
      std::lock_guard lock(state.mu);
      state.recharge_paid_after_polls = std::stoi(line.substr(20));
      reply = "ok";
    } else if (line.rfind("last-body ", 0) == 0) {
      std::istringstream words(line.substr(10));
      std::string method, path;
      words >> method >> path;
      auto requests = api.Requests(method, path);
      reply = "none";
      if (!requests.empty()) {
        auto body = requests.back().JSON();
        reply = body ? body->dump() : "none";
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
