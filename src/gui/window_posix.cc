// GLFW + OpenGL 3. GLFW wants its window created and its events handled on the main thread, so
// the calling thread is the window thread; the App's other threads only post empty events.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "gui/screens.h"
#include "gui/theme.h"
#include "gui/window.h"

namespace tarn::gui {
namespace {

// Keeps the latest GLFW error text for the message that RunWindow prints on failure.
std::string g_glfwError;
// Atomic because the redraw hook may set it from the App's threads while the window thread clears
// it.
std::atomic<bool> g_wake{false};

struct KeyEvent {
  int key, scancode, action, mods;
};
// ImGui 1.86 keeps key state, not a queue: a press and release between two frames would be lost.
// Keys wait here and each frame hands ImGui at most one change per key.
std::deque<KeyEvent> g_keys;

void onError(int, const char* text) { g_glfwError = text ? text : "unknown GLFW error"; }
void onKey(GLFWwindow*, int key, int scancode, int action, int mods) {
  g_keys.push_back({key, scancode, action, mods});
  g_wake = true;
}
void onChar(GLFWwindow* w, unsigned c) {
  ImGui_ImplGlfw_CharCallback(w, c);
  g_wake = true;
}
void onMouse(GLFWwindow* w, int b, int a, int m) {
  ImGui_ImplGlfw_MouseButtonCallback(w, b, a, m);
  g_wake = true;
}
void onScroll(GLFWwindow* w, double x, double y) {
  ImGui_ImplGlfw_ScrollCallback(w, x, y);
  g_wake = true;
}
// The position is not passed on: ImGui's backend reads it at the start of a frame, so the event
// need only cause one.
void onCursor(GLFWwindow*, double, double) { g_wake = true; }
void onEnter(GLFWwindow* w, int e) {
  ImGui_ImplGlfw_CursorEnterCallback(w, e);
  g_wake = true;
}
void onFocus(GLFWwindow* w, int f) {
  ImGui_ImplGlfw_WindowFocusCallback(w, f);
  g_wake = true;
}

// For press A, release A, press B, this frame gets both presses and the release waits for the
// next. Order is kept for each key, though not between different keys.
void applyKeys(GLFWwindow* w) {
  // One slot per GLFW key from 0 to GLFW_KEY_LAST, plus a last one shared by unknown keys, which
  // GLFW reports as -1.
  bool seen[GLFW_KEY_LAST + 2] = {};
  std::deque<KeyEvent> rest;
  while (!g_keys.empty()) {
    KeyEvent e = g_keys.front();
    g_keys.pop_front();
    const int slot = e.key < 0 ? GLFW_KEY_LAST + 1 : e.key;
    if (seen[slot]) {
      rest.push_back(e);
      continue;
    }
    seen[slot] = true;
    ImGui_ImplGlfw_KeyCallback(w, e.key, e.scancode, e.action, e.mods);
  }
  // Whatever is left here keeps the frame loop from blocking until it has been handed over.
  g_keys.swap(rest);
}

// Keeps window size, fonts and font texture at one scale. The initial 0 makes the first Apply do
// the work, since Apply never uses a scale of 0 or less.
struct Scaled {
  Theme* th;
  GLFWwindow* w;
  float scale = 0;
  void Apply(float s) {
    if (s <= 0) s = 1;
    if (s == scale) return;
    scale = s;
    // At scale 1.5 the window becomes 510 by 780.
    const int wpx = static_cast<int>(std::lround(kWidthDp * s));
    const int hpx = static_cast<int>(std::lround(kHeightDp * s));
    glfwSetWindowSizeLimits(w, wpx, hpx, wpx, hpx);
    glfwSetWindowSize(w, wpx, hpx);
    th->Build(s);
    // Build replaced the atlas, so the old texture no longer matches its glyphs. This needs a
    // current GL context and an initialised renderer backend.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
};
// GLFW takes plain function pointers, so the scale callback cannot capture the object and finds it
// here.
Scaled* g_scaled = nullptr;

}  // namespace

int RunWindow(App& app) {
  // Set before glfwInit so that a failed initialisation also has a text to print.
  glfwSetErrorCallback(onError);
  auto fail = [](const char* what) {
    std::fprintf(stderr, "error: %s: %s\n", what, g_glfwError.c_str());
    return 1;
  };
  if (!glfwInit()) return fail("initialising the window system");
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  GLFWwindow* w = glfwCreateWindow(kWidthDp, kHeightDp, kTitle, nullptr, nullptr);
  if (!w) return fail("creating the window");
  glfwMakeContextCurrent(w);
  glfwSwapInterval(0);  // frames are drawn on demand, never paced by the display

  ImGui::CreateContext();
  // False keeps the backend from installing its own callbacks; the ones set below forward to it
  // and also wake the loop.
  ImGui_ImplGlfw_InitForOpenGL(w, false);
  glfwSetKeyCallback(w, onKey);
  glfwSetCharCallback(w, onChar);
  glfwSetMouseButtonCallback(w, onMouse);
  glfwSetScrollCallback(w, onScroll);
  glfwSetCursorPosCallback(w, onCursor);
  glfwSetCursorEnterCallback(w, onEnter);
  glfwSetWindowFocusCallback(w, onFocus);
  ImGui_ImplOpenGL3_Init("#version 130");

  static Theme theme;
  static Scaled scaled{&theme, w};
  g_scaled = &scaled;
  float sx = 1, sy = 1;
  glfwGetWindowContentScale(w, &sx, &sy);
  // Comes after both backends are set up, because it builds fonts in the ImGui context and uploads
  // them through the renderer.
  scaled.Apply(sx);
  glfwSetWindowContentScaleCallback(w, [](GLFWwindow*, float x, float) {
    g_scaled->Apply(x);
    g_wake = true;
  });

  app.SetRedraw([] {
    // The flag is set before the event is posted. If a poll during drawing consumes the event, the
    // flag still asks for new frames.
    g_wake = true;
    glfwPostEmptyEvent();
  });
  app.StartPoller();

  static Screens screens(app, theme);
  // For the idle benchmark: the number of frames drawn so far, rewritten after each frame.
  const char* frameLog = std::getenv("TARN_GUI_FRAME_LOG");
  long drawn = 0;
  int frames = kFramesPerWake;
  for (;;) {
    // Blocks only when no frames are owed and no key change is waiting; otherwise pending events
    // are taken without waiting.
    if (frames <= 0 && g_keys.empty()) {
      glfwWaitEvents();
      frames = kFramesPerWake;
    } else {
      glfwPollEvents();
    }
    if (g_wake.exchange(false)) frames = kFramesPerWake;
    if (glfwWindowShouldClose(w)) ExitNow(0);
    // Runs before NewFrame so that this frame's widgets see the key changes.
    applyKeys(w);

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    screens.Frame();
    ImGui::Render();
    int fw = 0, fh = 0;
    // The framebuffer can differ in pixels from the window size, so the viewport uses the former.
    glfwGetFramebufferSize(w, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(w);
    --frames;
    // Keeps at least two frames owed while a focus change is pending, so the loop cannot block
    // halfway through it.
    if (screens.WantsMoreFrames() && frames < 2) frames = 2;
    if (frameLog) {
      if (std::FILE* f = std::fopen(frameLog, "w")) {
        std::fprintf(f, "%ld\n", ++drawn);
        std::fclose(f);
      }
    }
  }
}

}  // namespace tarn::gui
