// The runtime endpoint's call and cancel bodies, with a bound service whose
// arguments are decoded from the call.
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "binding/bind.h"
#include "shell/registry.h"
#include "shell/runtime.h"
#include "shell/worker_pool.h"

using namespace zentora;

namespace {

struct Item {
  std::string name;
  int64_t size = 0;
  std::vector<std::string> tags;
  std::map<std::string, int64_t> counts;
  ZJSON_FIELDS(Item, name, size, tags, counts)
};

// Methods of each argument shape the front end sends; each answers without
// waiting, so every call ends.
class FuzzService {
 public:
  Item Echo(Item in) { return in; }
  std::string Join(std::string a, int64_t n, bool flag) { return a + std::to_string(n) + (flag ? "y" : "n"); }
  size_t Count(std::vector<Item> items) { return items.size(); }
  ZBIND_SERVICE("fuzz", FuzzService, ZBIND(FuzzService, Echo), ZBIND(FuzzService, Join), ZBIND(FuzzService, Count))
};

struct Fixture {
  shell::Registry registry;
  shell::WorkerPool pool{4};
  std::unique_ptr<shell::Runtime> runtime;
  Fixture() {
    (void)registry.Add(shell::Bind(std::make_shared<FuzzService>()));
    runtime = std::make_unique<shell::Runtime>(registry, pool, Context::Background(), nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();  // lives for the whole run
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::promise<shell::HttpReply> reply;
  auto answered = reply.get_future();
  fixture->runtime->Call(body, [&reply](shell::HttpReply r) { reply.set_value(std::move(r)); });
  const shell::HttpReply r = answered.get();
  if (!json::Parse(r.body)) __builtin_trap();  // every answer is JSON
  (void)fixture->runtime->Cancel(body);
  return 0;
}
