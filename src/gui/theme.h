// The window's palette and typefaces in ImGui terms. Lengths are given in dp and text sizes in
// sp; both are multiplied by the window's content scale, and the fonts are baked at the scaled
// size so text stays sharp.
#pragma once

#include <imgui.h>

#include <map>
#include <utility>

namespace tarn::gui {

struct Rgba {
  int r, g, b, a = 255;
  ImU32 U32() const { return IM_COL32(r, g, b, a); }
  ImVec4 Vec4() const { return ImVec4(r / 255.f, g / 255.f, b / 255.f, a / 255.f); }
};

namespace palette {
inline constexpr Rgba kAccent{45, 178, 0};
inline constexpr Rgba kInk{43, 43, 45};
inline constexpr Rgba kGrey{118, 119, 123};
inline constexpr Rgba kLightGrey{154, 155, 159};
inline constexpr Rgba kPanel{246, 247, 246};
inline constexpr Rgba kWhite{255, 255, 255};
inline constexpr Rgba kRed{192, 57, 43};
inline constexpr Rgba kBorder{227, 227, 229};
inline constexpr Rgba kDisconnectTint{253, 242, 241};
}  // namespace palette

enum class Face { kRegular, kMedium, kBold, kMono, kMonoMedium };

// The ImGui font size (ascent to descent) that gives an em of `px` pixels in the face's bytes,
// from its 'hhea' and 'head' tables; 1 when the tables cannot be read.
float EmToImGuiSize(Face face);

class Theme {
 public:
  // Applies the colours and metrics to the current ImGui context and bakes the fonts at `scale`
  // (into the current atlas, which the renderer must upload again afterwards).
  void Build(float scale);
  float scale() const { return scale_; }
  float dp(float v) const { return v * scale_; }
  // The font for `face` at `sp`; the nearest baked size when that one was not baked.
  ImFont* Font(Face face, float sp) const;

 private:
  float scale_ = 1;
  std::map<std::pair<Face, int>, ImFont*> fonts_;
};

}  // namespace tarn::gui
