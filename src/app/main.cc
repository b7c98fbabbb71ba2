/*
 * Builds the native platform, which lives until Main returns the exit status.
 */
#include "app/run_command.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  auto os = tarn::platform::MakeNativePlatform();
  return tarn::app::Main(*os, tarn::platform::ProcessArgs(argc, argv));
}
