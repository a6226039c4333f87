// The Quorrel desktop client's entry point.
#include <cstdio>
#include <cstring>

#include "internal/db/db.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("Quorrel %s (SQLite %s)\n", ZENTORA_VERSION, zentora::db::Database::LibraryVersion().c_str());
    return 0;
  }
  std::fprintf(stderr, "the window shell is not built yet; try --version\n");
  return 1;
}
