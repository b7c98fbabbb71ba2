/*
 * Reads the proportions of each embedded typeface, then sets the ImGui style and bakes a font for
 * every listed face and size at the window's scale. Build fills the map from face and size to font
 * that Font later searches, so it has to run before any text is drawn and again whenever the scale
 * changes. A rebuild discards the earlier fonts, so pointers obtained from Font must not be kept
 * across it.
 */
#include "gui/theme.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "fonts/fonts.h"

namespace tarn::gui {
namespace {

fonts::Bytes faceBytes(Face f) {
  switch (f) {
    case Face::kRegular:
      return fonts::RobotoRegular();
    case Face::kMedium:
      return fonts::RobotoMedium();
    case Face::kBold:
      return fonts::RobotoBold();
    case Face::kMono:
      return fonts::JetBrainsMonoRegular();
    case Face::kMonoMedium:
      return fonts::JetBrainsMonoMedium();
  }
  // Empty bytes make heightPerEm fall back to 1.
  return {};
}

// Reads n bytes at `at` as a big-endian number, as TrueType stores them. Bytes past the end count
// as zero, so a truncated file cannot cause an overrun.
uint32_t be(fonts::Bytes b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
  return v;
}

// The ratio (ascender - descender) / unitsPerEm of a TrueType file.
float heightPerEm(fonts::Bytes b) {
  if (b.size() < 12) return 1;
  const uint32_t tables = be(b, 4, 2);
  size_t head = 0, hhea = 0;
  for (uint32_t i = 0; i < tables; ++i) {
    // The table directory follows a 12-byte header in 16-byte records, with the tag at byte 0 and
    // the table's offset at byte 8.
    const size_t rec = 12 + 16 * i;
    const uint32_t tag = be(b, rec, 4);
    const uint32_t off = be(b, rec + 8, 4);
    if (tag == 0x68656164) head = off;  // 'head'
    if (tag == 0x68686561) hhea = off;  // 'hhea'
  }
  // Offset 0 is the file header, so it can stand for "not found".
  if (head == 0 || hhea == 0) return 1;
  const int upem = static_cast<int>(be(b, head + 18, 2));
  const int ascent = static_cast<int16_t>(be(b, hhea + 4, 2));
  const int descent = static_cast<int16_t>(be(b, hhea + 6, 2));
  if (upem <= 0) return 1;
  // The descent is normally negative, so subtracting adds it: 1900 and -500 over 2048 units give
  // about 1.17.
  return static_cast<float>(ascent - descent) / upem;
}

// The sizes (sp) baked per face: the ones the screens use.
struct Baked {
  Face face;
  int sizes[4];
};
// A zero fills an unused place and is skipped when baking.
constexpr Baked kBaked[] = {
    {Face::kRegular, {12, 14, 16, 0}},   {Face::kMedium, {12, 14, 0, 0}},
    {Face::kBold, {10, 14, 16, 20}},     {Face::kMono, {12, 16, 0, 0}},
    {Face::kMonoMedium, {16, 18, 0, 0}},
};

// Latin-1, Latin Extended-A, Greek, Cyrillic, General Punctuation.
const ImWchar kTextRanges[] = {0x0020, 0x017F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0};
// The three step icons, which Roboto lacks.
const ImWchar kIconRanges[] = {0x25CB, 0x25CB, 0x2713, 0x2713, 0x27F3, 0x27F3, 0};

}  // namespace

float EmToImGuiSize(Face face) { return heightPerEm(faceBytes(face)); }

void Theme::Build(float scale) {
  scale_ = scale > 0 ? scale : 1;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.ConfigInputTextCursorBlink = false;

  ImGuiStyle& st = ImGui::GetStyle();
  // Starts from the defaults, so a rebuild does not inherit earlier changes.
  st = ImGuiStyle();
  st.WindowPadding = ImVec2(0, 0);
  st.WindowBorderSize = 0;
  st.WindowRounding = 0;
  st.ItemSpacing = ImVec2(0, 0);
  st.ItemInnerSpacing = ImVec2(0, 0);
  st.FramePadding = ImVec2(0, 0);
  st.FrameBorderSize = 0;
  ImVec4* c = st.Colors;
  c[ImGuiCol_WindowBg] = palette::kWhite.Vec4();
  c[ImGuiCol_Text] = palette::kInk.Vec4();
  Rgba hint = palette::kInk;
  hint.a = 187;
  c[ImGuiCol_TextDisabled] = hint.Vec4();  // editor hints
  Rgba sel = palette::kAccent;
  sel.a = 96;
  c[ImGuiCol_TextSelectedBg] = sel.Vec4();
  c[ImGuiCol_FrameBg] = c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBgActive] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_Border] = ImVec4(0, 0, 0, 0);

  ImFontAtlas* atlas = io.Fonts;
  // Clearing the atlas frees its fonts, so the map of pointers into it is emptied at the same
  // time.
  atlas->Clear();
  fonts_.clear();
  const float dejavu = heightPerEm(fonts::DejaVuSans());
  for (const Baked& b : kBaked) {
    const fonts::Bytes data = faceBytes(b.face);
    const float ratio = heightPerEm(data);
    for (int sp : b.sizes) {
      if (sp == 0) continue;
      ImFontConfig cfg;
      cfg.FontDataOwnedByAtlas = false;  // static storage, not the atlas's to free
      cfg.OversampleH = 2;
      // ImGui sizes a font by ascent to descent, not by em, hence the ratio: 16 sp at scale 1.5
      // with ratio 1.17 gives 28.08, rounded to 28 pixels.
      ImFont* f = atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                              static_cast<int>(data.size()),
                                              std::round(sp * scale_ * ratio), &cfg, kTextRanges);
      if (b.face == Face::kRegular || b.face == Face::kMedium || b.face == Face::kBold) {
        ImFontConfig merge;
        merge.FontDataOwnedByAtlas = false;
        // Merging adds the icons to the font added just before, so this call must directly follow
        // the text face's.
        merge.MergeMode = true;
        const fonts::Bytes dv = fonts::DejaVuSans();
        atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(dv.data()),
                                    static_cast<int>(dv.size()), std::round(sp * scale_ * dejavu),
                                    &merge, kIconRanges);
      }
      fonts_[{b.face, sp}] = f;
    }
  }
  atlas->Build();
  io.FontDefault = Font(Face::kRegular, 16);
}

// Sizes are visited in ascending order and only a strictly smaller difference wins, so a tie goes
// to the smaller size: regular at 13 sp gets 12, not 14.
ImFont* Theme::Font(Face face, float sp) const {
  ImFont* best = nullptr;
  float bestDiff = 1e9f;
  for (const auto& [key, f] : fonts_) {
    if (key.first != face) continue;
    const float d = std::fabs(key.second - sp);
    if (d < bestDiff) bestDiff = d, best = f;
  }
  // A face with no baked font gets the atlas's first one, so the atlas must not be empty.
  return best ? best : ImGui::GetIO().Fonts->Fonts[0];
}

}  // namespace tarn::gui
