// The stand-in service for the Playwright suites: the main API on 127.0.0.1
// seeded with the demo account. It prints "standin-base-url: <url>" once it
// serves, then takes one command per line on standard input and answers each
// with one line:
//   expire   every issued login token stops working (the service answers 176)
//   ping     answers "ok"
//   errors-dsn  the address of the error-report stand-in (feedback goes there)
//   feedback    the feedback events received so far, as one JSON line:
//               [{"description","screenshots":[attachment names]}]
// It stops at the end of its input.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "fakes/account_routes.h"
#include "fakes/error_receiver.h"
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
  fakes::FakeErrorReceiver errors;
  if (auto started = errors.Start(); !started) {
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
    } else if (line == "errors-dsn") {
      reply = errors.DSN();
    } else if (line == "feedback") {
      json::Value out = json::Value::array();
      for (const auto& envelope : errors.Envelopes()) {
        const auto& event = envelope.event;
        if (!event.is_object() || event.value("/tags/feedback"_json_pointer, std::string()) != "true") continue;
        json::Value names = json::Value::array();
        for (const auto& item : envelope.Attachments()) names.push_back(item.header.value("filename", std::string()));
        out.push_back({{"description", event.value("/extra/description"_json_pointer, std::string())},
                       {"screenshots", std::move(names)}});
      }
      reply = out.dump();
    } else if (line == "expire") {
      std::lock_guard lock(state.mu);
      for (auto& user : state.users) user.token.clear();
      reply = "ok";
    }
    std::printf("%s\n", reply.c_str());
    std::fflush(stdout);
  }
  errors.Stop();
  api.Stop();
  return 0;
}
