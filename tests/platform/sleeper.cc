// A child process for the tool-run tests: prints "started", then sleeps for argv[1] seconds
// and prints "done".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  std::printf("started\n");
  std::fflush(stdout);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  std::printf("done\n");
  return 7;
}
