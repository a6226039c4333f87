// Test entry point: every test binary runs with its own empty HOME and
// configuration folder, so no test reads or writes the developer's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zentora-home-XXXXXX").string();
  if (::mkdtemp(tmpl.data())) {
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmpl + "/.config").c_str(), 1);
  }
  ::unsetenv("ZENTORA_SECRET_KEY_FILE");
  ::unsetenv("ZENTORA_ENV");
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return rc;
}
