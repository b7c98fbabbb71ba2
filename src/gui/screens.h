// The five screens drawn with ImGui from the App's state. Each frame first hands the App the
// input that the previous frame's widgets reported (clicks, PIN edits), then lays out the current
// screen from one snapshot. Window thread only.
#pragma once

#include <array>

#include "gui/app.h"
#include "gui/theme.h"

namespace tarn::gui {

class Screens {
 public:
  Screens(App& app, Theme& th) : app_(app), th_(th) {}
  // Between ImGui::NewFrame and ImGui::Render.
  void Frame();
  // The last frame moved the focus or rewrote an editor: draw more before blocking.
  bool WantsMoreFrames() const { return focus_ >= 0; }

 private:
  friend struct Ui;
  App& app_;
  Theme& th_;
  FrameInput in_;
  int focus_ = -1;
  // The App rewrote the PIN editor's text: an active editor must take it over.
  std::array<bool, 4> resync_{};
};

}  // namespace tarn::gui
