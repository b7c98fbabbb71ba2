// The window backend (window_posix.cc: GLFW + OpenGL 3; window_win32.cc: Win32 + Direct3D 11):
// creates the fixed-size window, starts the App's poller and runs the frame loop, drawing only
// on input and redraw requests. Internal to the gui module.
#pragma once

#include "gui/app.h"

namespace tarn::gui {

inline constexpr const char* kTitle = "Tarn Agent";
inline constexpr int kWidthDp = 340;
inline constexpr int kHeightDp = 520;
// Frames drawn after each input event or redraw request: ImGui finishes a click one frame later.
inline constexpr int kFramesPerWake = 3;

// Does not return once the window exists; returns 1 after writing "error: ..." when it cannot be
// created.
int RunWindow(App& app);

// Ends the process at once with `status`, without running destructors under threads that may
// still be waiting on the agent or an elevated program.
[[noreturn]] void ExitNow(int status);

}  // namespace tarn::gui
