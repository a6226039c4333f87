// Test entry point: every test binary runs with its own empty HOME and
// configuration folder, so no test reads or writes the developer's files.
// Without a private folder the binary refuses to run rather than touch them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) {
    std::fprintf(stderr, "test main: no temporary folder: %s\n", ec.message().c_str());
    return 2;
  }
  std::string tmpl = (tmp / "zentora-home-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("test main: cannot make a private HOME");
    return 2;
  }
  ::setenv("HOME", tmpl.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmpl + "/.config").c_str(), 1);
  ::unsetenv("ZENTORA_SECRET_KEY_FILE");
  ::unsetenv("ZENTORA_ENV");
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
