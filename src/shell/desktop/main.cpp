// qob_didaviz: loads .env, then builds and runs the desktop shell.
#include <cstdio>

#include "shell/desktop/desktop_shell.hpp"
#include "shell/env_file.hpp"

int main() {
  if (auto loaded = qob::shell::load_env_file(); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  qob::desktop::run_app();
}
