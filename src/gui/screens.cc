/*
 * Draws the window with ImGui, one screen per frame, and gathers clicks and edits into the
 * FrameInput that the App handles at the start of the next frame. Frame hands over the input
 * gathered last time, takes a Snapshot and builds a Ui on the stack, whose layout methods work
 * down the column by advancing y. Text and boxes go straight to the draw list, while buttons and
 * editors are ImGui widgets put at computed positions. Whatever draws in the column must add its
 * height to y, or the next item lands on top of it.
 */
#include "gui/screens.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/build.h"
#include "config/config.h"
#include "gui/texts.h"
#include "registration/registration.h"

namespace tarn::gui {

using namespace palette;

namespace {

enum class ButtonStyle { kPrimary, kUpdate, kPause, kDisconnect, kLink };

// A negative f darkens towards black, a positive one lightens towards white, and alpha is kept. A
// channel of 200 becomes 100 with f = -0.5 and 227 with f = 0.5, as the fraction is cut off.
Rgba shade(Rgba c, float f) {
  auto mix = [f](int v) { return static_cast<int>(f < 0 ? v * (1 + f) : v + (255 - v) * f); };
  return Rgba{mix(c.r), mix(c.g), mix(c.b), c.a};
}

}  // namespace

// One frame's layout state: a vertical column with explicit gaps, tracked in pixels.
struct Ui {
  Screens& sc;
  App& app;
  Theme& th;
  Snapshot snap;
  ImDrawList* dl;
  // x0 and w are the column's left edge and width, y is the next free position, and bottom is the
  // line on which footers end. drawBgBox narrows x0 and w for a while, so layout code must read
  // them when it draws and not keep old values.
  float x0, w, y, bottom;

  float dp(float v) const { return th.dp(v); }
  void gap(float v) { y += dp(v); }

  // The lines of `text` wrapped at `width` with `font`.
  static std::vector<std::pair<const char*, const char*>> lines(ImFont* f, const std::string& text,
                                                                float width) {
    // The pairs point into `text`, so that string must outlive the result.
    std::vector<std::pair<const char*, const char*>> out;
    const char* s = text.c_str();
    const char* end = s + text.size();
    while (s < end) {
      const char* nl = static_cast<const char*>(std::memchr(s, '\n', end - s));
      const char* lineEnd = nl ? nl : end;
      // Scale 1 fits because the text is drawn at the font's own FontSize, so `width` is in the
      // same pixels.
      const char* brk = f->CalcWordWrapPositionA(1.0f, s, lineEnd, width);
      if (brk == s) brk = s + 1;  // at least one byte per line
      // The forced byte can pass the line end: when the text starts with a newline, the piece is
      // cut back to an empty line and the skip below moves on.
      if (brk > lineEnd) brk = lineEnd;
      const char* e = brk;
      while (e > s && e[-1] == ' ') --e;
      out.emplace_back(s, e);
      // The blanks and newlines after a piece are skipped as one run, so "a\n\nb" gives two lines,
      // not three.
      s = brk;
      while (s < end && (*s == ' ' || *s == '\n')) ++s;
    }
    // Empty text still takes one line, so a missing value does not shift what is below it.
    if (out.empty()) out.emplace_back(s, s);
    return out;
  }

  // Text in the column: wrapped at the column width, each line centred when asked.
  void text(const std::string& t, Face face, float sp, Rgba col, bool centred = false) {
    ImFont* f = th.Font(face, sp);
    for (auto [b, e] : lines(f, t, w)) {
      float x = x0;
      if (centred) x += (w - f->CalcTextSizeA(f->FontSize, 1e9f, 0, b, e).x) / 2;
      // Only the drawn position is rounded to whole pixels; y keeps its fraction, so rounding
      // errors do not add up down the column.
      dl->AddText(f, f->FontSize, ImVec2(std::round(x), std::round(y)), col.U32(), b, e);
      y += f->FontSize;
    }
  }

  float textWidth(const std::string& t, Face face, float sp) {
    ImFont* f = th.Font(face, sp);
    // The huge maximum width keeps the measurement from being cut short; the text is taken as a
    // single unwrapped line.
    return f->CalcTextSizeA(f->FontSize, 1e9f, 0, t.c_str()).x;
  }
  float lineHeight(Face face, float sp) { return th.Font(face, sp)->FontSize; }
  void textAt(float x, float yy, const std::string& t, Face face, float sp, Rgba col) {
    ImFont* f = th.Font(face, sp);
    dl->AddText(f, f->FontSize, ImVec2(std::round(x), std::round(yy)), col.U32(), t.c_str());
  }

  // A filled circle of `d` dp at the top-left of its square.
  void drawCircle(float x, float yy, Rgba col, float d) {
    const float r = dp(d) / 2;
    dl->AddCircleFilled(ImVec2(x + r, yy + r), r, col.U32(), 24);
  }

  // The 20 dp are the vertical frame padding of 10 dp above and below that `button` pushes; the
  // two must change together.
  float buttonHeight() { return lineHeight(Face::kRegular, 14) + dp(20); }

  // A button at (x, yy) of width `width` (0: its text's width plus margins). True when clicked.
  bool button(const char* id, const std::string& label, ButtonStyle style, float x, float yy,
              float width) {
    // These are the primary colours; the cases below change only what differs.
    Rgba fg = kWhite, bg = kAccent;
    float radius = 11;
    switch (style) {
      case ButtonStyle::kPrimary:
        break;
      case ButtonStyle::kUpdate:
        radius = 10;
        break;
      case ButtonStyle::kPause:
        fg = kInk, bg = kPanel, radius = 10;
        break;
      case ButtonStyle::kDisconnect:
        fg = kRed, bg = kDisconnectTint, radius = 10;
        break;
      case ButtonStyle::kLink:
        fg = kGrey, bg = Rgba{255, 255, 255, 0}, radius = 4;
        break;
    }
    ImGui::PushFont(th.Font(Face::kRegular, 14));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(dp(12), dp(10)));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, dp(radius));
    ImGui::PushStyleColor(ImGuiCol_Text, fg.Vec4());
    ImGui::PushStyleColor(ImGuiCol_Button, bg.Vec4());
    // The link's background has alpha 0, and shade keeps alpha, so a shaded one would stay
    // invisible; its hover and pressed colours come from the panel colour instead.
    const bool light = style == ButtonStyle::kLink;
    Rgba hover = light ? kPanel : shade(bg, -0.06f);
    Rgba active = light ? shade(kPanel, -0.05f) : shade(bg, -0.14f);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hover.Vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, active.Vec4());
    ImGui::SetCursorScreenPos(ImVec2(x, yy));
    // ImGui shows the part before "##" but hashes the whole string for the widget's id, so the
    // pause button becomes a different widget when its label changes to resume.
    const std::string full = label + "##" + id;
    const bool clicked = ImGui::Button(full.c_str(), ImVec2(width, buttonHeight()));
    // The counts must match the pushes above, four colours and two variables, or the style leaks
    // into later widgets.
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    return clicked;
  }
  bool wideButton(const char* id, const std::string& label, ButtonStyle style) {
    const bool c = button(id, label, style, x0, y, w);
    y += buttonHeight();
    return c;
  }

  void layoutHeader() {
    // The smaller parts are centred on the title's height: a 10 px mark beside a 20 px title
    // starts (20 - 10) / 2 = 5 px lower.
    const float h = lineHeight(Face::kBold, 16);
    float x = x0;
    textAt(x, y, "Tarn", Face::kBold, 16, kInk);
    x += textWidth("Tarn", Face::kBold, 16) + dp(4);
    drawCircle(x, y + (h - dp(5)) / 2, kAccent, 5);
    x += dp(5) + dp(8);
    // The badge is its text plus 6 dp at either side and 2 dp above and below, the same insets at
    // which the text is placed further down.
    const float bw = textWidth("AGENT", Face::kBold, 10) + dp(12);
    const float bh = lineHeight(Face::kBold, 10) + dp(4);
    const float by = y + (h - bh) / 2;
    dl->AddRectFilled(ImVec2(x, by), ImVec2(x + bw, by + bh), kPanel.U32(), dp(5));
    textAt(x + dp(6), by + dp(2), "AGENT", Face::kBold, 10, kGrey);
    const float ww = textWidth("Windows", Face::kRegular, 12);
    textAt(x0 + w - ww, y + (h - lineHeight(Face::kRegular, 12)) / 2, "Windows", Face::kRegular, 12,
           kLightGrey);
    y += h;
  }

  void layoutFooter() {
    const std::string line = std::string(TARN_COPYRIGHT) + "  ·  v" + std::string(config::Version);
    // Puts the footer at the bottom edge, unless the content already reaches further; then it
    // follows the content instead of covering it.
    y = std::max(y, bottom - lineHeight(Face::kRegular, 12));
    text(line, Face::kRegular, 12, kLightGrey, true);
  }

  void layoutNotice(const std::string& busy) {
    // The busy text wins, because starting an action does not clear the message of the one before.
    if (!busy.empty()) {
      gap(8);
      text(busy, Face::kRegular, 12, kGrey, true);
    } else if (!snap.errMsg.empty()) {
      gap(8);
      text(snap.errMsg, Face::kRegular, 12, kRed, true);
    }
  }

  void infoRow(const std::string& label, const std::string& value) {
    const float h = std::max(lineHeight(Face::kRegular, 14), lineHeight(Face::kMedium, 14));
    textAt(x0, y, label, Face::kRegular, 14, kGrey);
    textAt(x0 + w - textWidth(value, Face::kMedium, 14), y, value, Face::kMedium, 14, kInk);
    y += h;
  }

  // A panel of measured height beneath content drawn into the foreground channel.
  template <typename F>
  void drawBgBox(Rgba col, float radius, float inset, F content) {
    // The height is known only after `content` has run, so the rectangle is drawn last but into
    // channel 0, which the merge puts underneath. A draw list cannot be split twice at once, so
    // `content` must not call drawBgBox itself.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    const float top = y;
    const float savedX = x0, savedW = w;
    // Narrows the column so that text in `content` wraps inside the panel: a width of 300 px with
    // a 14 px inset leaves 272.
    x0 += dp(inset), w -= 2 * dp(inset);
    y += dp(inset);
    content();
    y += dp(inset);
    // Restored before the rectangle is drawn, as that spans the full column.
    x0 = savedX, w = savedW;
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(ImVec2(x0, top), ImVec2(x0 + w, y), col.U32(), dp(radius));
    dl->ChannelsMerge();
  }

  void pinBox(int i, float x, float boxW) {
    ImFont* f = th.Font(Face::kMonoMedium, 18);
    const float h = f->FontSize + dp(16);
    const std::string& digit = app.pinEditors[i];
    const Rgba outline = digit.empty() ? kBorder : kAccent;
    const float t = dp(1.5f);
    // The stroke is centred on its path, so moving the path in by half the thickness keeps the
    // outline within the box.
    dl->AddRect(ImVec2(x + t / 2, y + t / 2), ImVec2(x + boxW - t / 2, y + h - t / 2),
                outline.U32(), dp(9), 0, t);
    ImGui::SetCursorScreenPos(ImVec2(x + dp(8), y + dp(8)));
    ImGui::PushFont(f);
    ImGui::PushItemWidth(boxW - dp(16));
    // Applies to the next widget, so it has to stay ahead of InputText. focus_ is -1 unless a
    // digit was just entered, which leaves the user free to click elsewhere.
    if (sc.focus_ == i) ImGui::SetKeyboardFocusHere();
    // Two bytes: one ASCII character, so a multi-byte character never fits.
    char buf[2] = {0, 0};
    if (!digit.empty()) buf[0] = digit[0];
    char id[8] = "##pin0";
    // Index 5 is the "0" of "##pin0"; each box gets its own id and, as nothing precedes "##", no
    // visible label.
    id[5] = static_cast<char>('0' + i);
    // ImGui takes a plain function pointer, so the callback below cannot capture; what it needs
    // travels through this struct as user data.
    struct Ctx {
      const std::string* want;
      bool* resync;
    } ctx{&digit, &sc.resync_[i]};
    // An active editor keeps its own copy of the text: after the App filtered it, put the App's
    // text back in.
    auto sync = [](ImGuiInputTextCallbackData* d) -> int {
      Ctx& c = *static_cast<Ctx*>(d->UserData);
      // After a typed "x" the App holds "" while the editor still holds "x": the character is
      // deleted and nothing is put in its place.
      if (*c.resync && *c.want != std::string(d->Buf, d->BufTextLen)) {
        d->DeleteChars(0, d->BufTextLen);
        d->InsertChars(0, c.want->c_str());
      }
      *c.resync = false;
      return 0;
    };
    if (ImGui::InputText(id, buf, sizeof buf, ImGuiInputTextFlags_CallbackAlways, sync, &ctx)) {
      // Stores the raw character; handleEvents filters it at the next frame, prompted by
      // pinChanged.
      app.pinEditors[i] = buf[0] ? std::string(1, buf[0]) : std::string();
      sc.in_.pinChanged[i] = true;
    }
    // The callback runs only while the editor is active, so the mark is cleared here as well; an
    // inactive editor takes its text from `buf` anyway.
    sc.resync_[i] = false;
    ImGui::PopItemWidth();
    ImGui::PopFont();
  }

  void layoutPinBoxes() {
    // Four boxes and three gaps fill the column: with w = 318 px and 6 px gaps a box is (318 - 18)
    // / 4 = 75 px wide.
    const float boxW = (w - 3 * dp(6)) / 4;
    for (int i = 0; i < 4; ++i) pinBox(i, x0 + i * (boxW + dp(6)), boxW);
    // pinBox leaves y alone so that the boxes stand side by side; this height must match the one
    // computed there.
    y += th.Font(Face::kMonoMedium, 18)->FontSize + dp(16);
  }

  void layoutRegister() {
    layoutHeader();
    gap(16);
    text("Connect this device", Face::kBold, 20, kInk);
    gap(4);
    text("Register Tarn with your Quorix workspace to begin collecting asset & security data.",
         Face::kRegular, 14, kGrey);
    gap(16);
    text("Organization ID", Face::kMedium, 12, kGrey);
    gap(4);
    ImFont* mono = th.Font(Face::kMono, 16);
    ImGui::SetCursorScreenPos(ImVec2(x0, y));
    ImGui::PushFont(mono);
    ImGui::PushItemWidth(w);
    static char org[256];
    // The buffer is refilled from orgEditor on every frame, so orgEditor is the text that counts;
    // the buffer limits it to 255 bytes.
    std::snprintf(org, sizeof org, "%s", app.orgEditor.c_str());
    if (ImGui::InputTextWithHint("##org", "your-org-id", org, sizeof org)) app.orgEditor = org;
    ImGui::PopItemWidth();
    ImGui::PopFont();
    y += mono->FontSize;
    gap(16);
    text("PIN code", Face::kMedium, 12, kGrey);
    gap(6);
    layoutPinBoxes();
    gap(20);
    sc.in_.connect = wideButton("connect", "Connect device", ButtonStyle::kPrimary);
    gap(10);
    text(
        "Connecting sends this computer's performance metrics, inventory, security events and "
        "server logs to your organization's Quorix space. Command lines and web addresses can "
        "contain personal data.",
        Face::kRegular, 12, kLightGrey);
    if (!snap.errMsg.empty()) {
      gap(8);
      text(snap.errMsg, Face::kRegular, 12, kRed, true);
    }
    layoutFooter();
  }

  void layoutRegistering() {
    layoutHeader();
    gap(30);
    text("Registering this device", Face::kBold, 20, kInk, true);
    gap(4);
    text(registration::OrgDisplayName(app.regOrgID) + " · " + app.regOrgID, Face::kRegular, 14,
         kLightGrey, true);
    gap(24);
    // The step is not part of the snapshot, as it lies under its own lock; it is read once so that
    // all four rows agree.
    const int step = app.regState().regStep;
    for (int i = 0; i < 4; ++i) {
      const StepState s = stepState(i, step);
      const char* icon = s == StepState::kDone      ? "  ✓  "
                         : s == StepState::kCurrent ? "  ⟳  "
                                                    : "  ○  ";
      const Rgba iconCol = s == StepState::kPending ? kBorder : kAccent;
      std::string label = stepLabel(i);
      if (s == StepState::kCurrent) label += "…";
      const Face face = s == StepState::kCurrent ? Face::kMedium : Face::kRegular;
      const Rgba col = s == StepState::kPending ? kLightGrey : kInk;
      // The current step's label uses another face, so icon and label are each centred on the
      // taller of the two lines.
      const float h = std::max(lineHeight(Face::kRegular, 14), lineHeight(face, 14));
      textAt(x0, y + (h - lineHeight(Face::kRegular, 14)) / 2, icon, Face::kRegular, 14, iconCol);
      textAt(x0 + textWidth(icon, Face::kRegular, 14), y + (h - lineHeight(face, 14)) / 2, label,
             face, 14, col);
      y += h;
      gap(14);
    }
    y = std::max(y, bottom - lineHeight(Face::kRegular, 12));
    text("Usually takes a few seconds", Face::kRegular, 12, kLightGrey, true);
  }

  void layoutConnected() {
    const ipc::StatusResponse& st = snap.status;
    const Rgba stateCol = st.Paused ? kGrey : kAccent;
    const std::string word = st.Paused ? "Paused" : "Connected";
    // The width is needed beforehand to align the button right: the text plus the 12 dp margin
    // `button` puts on either side.
    const float aboutW = textWidth("About", Face::kRegular, 14) + dp(24);
    const float h = std::max(buttonHeight(), lineHeight(Face::kBold, 14));
    drawCircle(x0, y + (h - dp(8)) / 2, stateCol, 8);
    textAt(x0 + dp(14), y + (h - lineHeight(Face::kBold, 14)) / 2, word, Face::kBold, 14, stateCol);
    sc.in_.about = button("about", "About", ButtonStyle::kLink, x0 + w - aboutW,
                          y + (h - buttonHeight()) / 2, aboutW);
    y += h;
    gap(16);
    text(st.OrgName, Face::kBold, 20, kInk);
    text(st.OrgID, Face::kMono, 12, kLightGrey);
    gap(16);
    drawBgBox(kPanel, 11, 14, [&] {
      const float rh = std::max(lineHeight(Face::kBold, 14), lineHeight(Face::kRegular, 12));
      textAt(x0, y + (rh - lineHeight(Face::kBold, 14)) / 2, "Collecting telemetry", Face::kBold,
             14, kInk);
      // Inside the panel x0 and w are already inset, so this text ends at the panel's inner edge
      // and not at the column's.
      const std::string d = deliveredText(st, app.now());
      textAt(x0 + w - textWidth(d, Face::kRegular, 12),
             y + (rh - lineHeight(Face::kRegular, 12)) / 2, d, Face::kRegular, 12, kLightGrey);
      y += rh;
    });
    gap(12);
    infoRow("Device", st.DeviceName);
    gap(8);
    infoRow("OS", "Windows (amd64)");
    gap(8);
    infoRow("Last sync", lastSyncText(st.LastSync, app.now()));
    gap(8);
    gap(16);
    sc.in_.pause = wideButton("pause", st.Paused ? "Resume collection" : "Pause collection",
                              ButtonStyle::kPause);
    gap(8);
    sc.in_.disconnect = wideButton("disconnect", "Disconnect", ButtonStyle::kDisconnect);
    if (showUpdate(config::Version, st.Version)) {
      gap(8);
      // Updating sets the same flag as installing and restarting on the no-service screen, so all
      // three run one elevated "service install".
      sc.in_.install = wideButton("update", "Update service to " + std::string(config::Version),
                                  ButtonStyle::kUpdate);
    }
    layoutNotice(snap.busy);
    layoutFooter();
  }

  void layoutAbout() {
    const ipc::StatusResponse& st = snap.status;
    text(st.OrgName, Face::kBold, 20, kInk, true);
    text(registeredText(st.RegisteredAt), Face::kRegular, 12, kLightGrey, true);
    gap(16);
    drawBgBox(kPanel, 11, 14, [&] {
      text("ORGANIZATION ID", Face::kRegular, 12, kLightGrey);
      text(st.OrgID, Face::kMonoMedium, 16, kInk);
    });
    gap(12);
    infoRow("Device ID", shortDeviceID(st.DeviceID));
    gap(8);
    infoRow("Agent", "Tarn " + st.Version + " · Windows (amd64)");
    gap(8);
    gap(20);
    sc.in_.back = wideButton("back", "Back", ButtonStyle::kPrimary);
    layoutFooter();
  }

  void layoutNoService() {
    layoutHeader();
    gap(30);
    text("Service not running", Face::kBold, 20, kInk);
    gap(6);
    text(snap.installed ? "The Tarn service is installed but not running."
                        : "The Tarn service collects telemetry in the background with "
                          "administrator rights. It is not running on this computer.",
         Face::kRegular, 14, kGrey);
    gap(20);
    sc.in_.install = wideButton("install", snap.installed ? "Restart service" : "Install service",
                                ButtonStyle::kPrimary);
    layoutNotice(snap.busy);
    layoutFooter();
  }
};

void Screens::Frame() {
  // The input is copied and emptied before the layout runs, so a click is handled once, in the
  // frame after the one that saw it.
  const FrameInput in = in_;
  in_ = FrameInput{};
  const std::array<std::string, 4> before = app_.pinEditors;
  focus_ = app_.handleEvents(in);
  // Marks the boxes whose text handleEvents changed: "x" before and "" after is marked, "7" before
  // and after is not. pinBox then corrects the active editor.
  for (int i = 0; i < 4; ++i) resync_[i] = app_.pinEditors[i] != before[i];

  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  // The ImGui window covers the whole display, so positions in the layout are display pixels.
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##tarn", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                   ImGuiWindowFlags_NoScrollWithMouse);
  const float m = th_.dp(20);
  // The values must stay in the order of Ui's members. The snapshot is taken after handleEvents,
  // so this frame already shows messages the input caused. With a 20 px margin, a display of 360
  // by 640 gives a column 320 wide that ends at 620.
  Ui ui{*this,
        app_,
        th_,
        app_.snapshot(),
        ImGui::GetWindowDrawList(),
        m,
        io.DisplaySize.x - 2 * m,
        m,
        io.DisplaySize.y - m};
  // handleEvents may have changed the screen in this very frame, so `current` is read only now.
  switch (app_.current) {
    case screenRegister:
      ui.layoutRegister();
      break;
    case screenNoService:
      ui.layoutNoService();
      break;
    case screenRegistering:
      ui.layoutRegistering();
      break;
    case screenConnected:
      ui.layoutConnected();
      break;
    case screenAbout:
      ui.layoutAbout();
      break;
  }
  ImGui::End();
}

}  // namespace tarn::gui
