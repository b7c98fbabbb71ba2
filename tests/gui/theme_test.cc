/*
 * Builds the theme against a real ImGui context and reads the result back from ImGui. Build takes
 * a pixel scale and prepares the fonts and the style. The tests then look at font sizes, glyph
 * coverage and colours.
 */
#include "gui/theme.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarn::gui {
namespace {

class ThemeTest : public ::testing::Test {
 protected:
  // GetIO and GetStyle act on the current context, so each test gets a new one; a Theme local to
  // the test is gone before TearDown destroys it.
  void SetUp() override { ctx_ = ImGui::CreateContext(); }
  void TearDown() override { ImGui::DestroyContext(ctx_); }
  ImGuiContext* ctx_ = nullptr;
};

// An sp is an em; ImGui's size is ascent to descent, so each face gets its own factor.
TEST_F(ThemeTest, FontSizesFollowEachFacesMetrics) {
  EXPECT_NEAR(EmToImGuiSize(Face::kRegular), 1.172, 0.001);
  EXPECT_NEAR(EmToImGuiSize(Face::kBold), 1.172, 0.001);
  EXPECT_NEAR(EmToImGuiSize(Face::kMono), 1.32, 0.001);
  Theme th;
  th.Build(1);
  // Sizes are rounded to whole pixels: 16 * 1.172 = 18.752 gives 19, and 18 * 1.32 = 23.76 gives
  // 24.
  EXPECT_FLOAT_EQ(th.Font(Face::kRegular, 16)->FontSize, std::round(16 * 1.172f));
  EXPECT_FLOAT_EQ(th.Font(Face::kMonoMedium, 18)->FontSize, std::round(18 * 1.32f));
  EXPECT_EQ(ImGui::GetIO().FontDefault, th.Font(Face::kRegular, 16));
  // A second Build at another scale changes what Font returns, so the font is fetched again.
  th.Build(2);
  EXPECT_FLOAT_EQ(th.Font(Face::kRegular, 16)->FontSize, std::round(32 * 1.172f));
  EXPECT_FLOAT_EQ(th.dp(20), 40);
}

TEST_F(ThemeTest, GlyphsForIconsAndScripts) {
  Theme th;
  th.Build(1);
  for (Face f : {Face::kRegular, Face::kMedium, Face::kBold}) {
    ImFont* font = th.Font(f, 14);
    for (ImWchar c : {0x2713, 0x27F3, 0x25CB, 0x2026, 0x00B7, 0x00E9, 0x0151, 0x03A9, 0x0416}) {
      EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
  }
  // Beyond the ranges: the fallback glyph, never nothing.
  ImFont* font = th.Font(Face::kRegular, 14);
  EXPECT_EQ(font->FindGlyphNoFallback(0x4E2D), nullptr);
  EXPECT_NE(font->FindGlyph(0x4E2D), nullptr);
}

TEST_F(ThemeTest, PaletteOnImGui) {
  Theme th;
  th.Build(1);
  const ImGuiStyle& st = ImGui::GetStyle();
  auto rgba = [](const ImVec4& v) {
    // ImGui keeps colours as floats from 0 to 1; rounding recovers the exact byte, where
    // truncation could land one below.
    return Rgba{int(std::lround(v.x * 255)), int(std::lround(v.y * 255)),
                int(std::lround(v.z * 255)), int(std::lround(v.w * 255))};
  };
  auto eq = [](Rgba a, Rgba b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; };
  EXPECT_TRUE(eq(rgba(st.Colors[ImGuiCol_WindowBg]), palette::kWhite));
  EXPECT_TRUE(eq(rgba(st.Colors[ImGuiCol_Text]), palette::kInk));
  EXPECT_TRUE(eq(rgba(st.Colors[ImGuiCol_TextDisabled]), Rgba{43, 43, 45, 187}));
  EXPECT_TRUE(eq(rgba(st.Colors[ImGuiCol_TextSelectedBg]), Rgba{45, 178, 0, 96}));
  EXPECT_EQ(st.Colors[ImGuiCol_FrameBg].w, 0);
  EXPECT_EQ(st.Colors[ImGuiCol_FrameBgActive].w, 0);
  EXPECT_EQ(st.ItemSpacing.y, 0);
  EXPECT_FALSE(ImGui::GetIO().ConfigInputTextCursorBlink);
}

}  // namespace
}  // namespace tarn::gui
