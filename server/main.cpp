// qob_server no longer serves anything: it tells a developer where the real server
// went and ends unsuccessfully, whatever it is given.
#include <cstdio>

int main() {
  std::fputs(
      "The in-memory development API has been retired. Configure DATABASE_URL and run: "
      "cmake --build ../qob-api/build --target run"
      ". PostgreSQL is required in development and production.\n",
      stderr);
  return 1;
}
