// The known-hosts reader: the input is the file's text, checked and then
// recorded against for a plain and a bracketed host name.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/ssh/known_hosts.h"

using namespace zentora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file =
      std::filesystem::current_path() / ("known_hosts_fuzz." + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ssh::KnownHosts hosts(file);
  const ssh::HostKey key{"ssh-ed25519", "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"};
  (void)hosts.Check("example.com", 22, key);
  (void)hosts.Check("10.0.0.7", 2222, key);
  (void)hosts.Record("example.com", 22, key);
  std::filesystem::remove(file);
  return 0;
}
