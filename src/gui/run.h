// The desktop window's entry: builds the App on the native platform and runs the window on the
// calling (main) thread. Returns only on failure to create the window (status 1); closing the
// window ends the process with status 0.
#pragma once

#include "platform/platform.h"

namespace tarn::gui {

int Run(platform::Platform& os);

}  // namespace tarn::gui
