#include "fonts/fonts.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdint>
#include <string>

namespace tarn::fonts {
namespace {

uint32_t BigEndian32(Bytes b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// A TrueType file's big-endian 32-bit words (the last one padded with zeros) sum to this constant
// when every byte is intact: the 'head' table's checksum adjustment is chosen to make it so.
constexpr uint32_t kWholeFontChecksum = 0xB1B0AFBA;

TEST(Fonts, EveryFaceIsAWholeTrueTypeFile) {
  ASSERT_EQ(AllFaces().size(), 6u);
  for (const Face& face : AllFaces()) {
    SCOPED_TRACE(std::string(face.name));
    Bytes b = face.data;
    ASSERT_GT(b.size(), 100'000u);
    EXPECT_EQ(BigEndian32(b, 0), 0x00010000u);  // TrueType outlines
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 4) {
      uint32_t word = 0;
      for (size_t j = 0; j < 4; ++j) word = word << 8 | (i + j < b.size() ? b[i + j] : 0);
      sum += word;
    }
    EXPECT_EQ(sum, kWholeFontChecksum);
  }
  EXPECT_EQ(AllFaces()[0].data.data(), RobotoRegular().data());
  EXPECT_EQ(AllFaces()[5].name, "DejaVuSans");
}

// The way the window uses them: Roboto with DejaVu Sans merged in beyond the Latin range,
// and JetBrains Mono for fixed-width text, all in one atlas.
TEST(Fonts, BuildAnImGuiAtlasWithMergedFallback) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  auto add = [&](Bytes data, float px, const ImFontConfig& base, const ImWchar* ranges) {
    ImFontConfig cfg = base;
    cfg.FontDataOwnedByAtlas = false;  // static storage, not the atlas's to free
    return atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                       static_cast<int>(data.size()), px, &cfg, ranges);
  };
  static const ImWchar kLatin[] = {0x0020, 0x024F, 0};
  static const ImWchar kFallback[] = {0x0370, 0x03FF, 0x0400, 0x04FF, 0x2190, 0x21FF, 0};
  ImFontConfig plain;
  ImFontConfig merge;
  merge.MergeMode = true;
  ImFont* ui = add(RobotoRegular(), 16, plain, kLatin);
  add(DejaVuSans(), 16, merge, kFallback);
  ImFont* bold = add(RobotoBold(), 16, plain, kLatin);
  ImFont* medium = add(RobotoMedium(), 16, plain, kLatin);
  ImFont* mono = add(JetBrainsMonoRegular(), 14, plain, kLatin);
  ImFont* mono_medium = add(JetBrainsMonoMedium(), 14, plain, kLatin);
  for (ImFont* f : {ui, bold, medium, mono, mono_medium}) ASSERT_NE(f, nullptr);
  ASSERT_TRUE(atlas->Build());

  EXPECT_NE(ui->FindGlyphNoFallback(u'\u00e9'), nullptr);    // é from Roboto
  EXPECT_NE(ui->FindGlyphNoFallback(u'\u0416'), nullptr);    // Ж from DejaVu Sans
  EXPECT_NE(ui->FindGlyphNoFallback(u'\u2192'), nullptr);    // → from DejaVu Sans
  EXPECT_EQ(bold->FindGlyphNoFallback(u'\u0416'), nullptr);  // not merged there
  // Fixed width: every digit and letter advances the same.
  const float advance = mono->FindGlyph('0')->AdvanceX;
  EXPECT_GT(advance, 0);
  EXPECT_FLOAT_EQ(mono->FindGlyph('i')->AdvanceX, advance);
  EXPECT_FLOAT_EQ(mono->FindGlyph('W')->AdvanceX, advance);
  EXPECT_NE(ui->FindGlyph('i')->AdvanceX, ui->FindGlyph('W')->AdvanceX);
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace tarn::fonts
