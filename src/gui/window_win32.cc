// Win32 + Direct3D 11 (a hardware device, else WARP). The calling thread owns the window and
// its message loop; the App's other threads only post WM_APP to request a redraw.

// <windows.h> first: the Direct3D and backend headers build on it.
#include <windows.h>
// clang-format off
#include <d3d11.h>
#include <imgui.h>
#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>
// clang-format on

#include <cmath>
#include <cstdio>
#include <deque>
#include <string>

#include "gui/screens.h"
#include "gui/theme.h"
#include "gui/window.h"

// Declared by hand because the backend's header leaves it out to avoid depending on <windows.h>.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND, UINT, WPARAM, LPARAM);

namespace tarn::gui {
namespace {

constexpr UINT kWakeMessage = WM_APP + 1;
// Has no sizing border or maximise box, so the user cannot resize the window.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

ID3D11Device* g_device = nullptr;
ID3D11DeviceContext* g_context = nullptr;
IDXGISwapChain* g_swap = nullptr;
ID3D11RenderTargetView* g_target = nullptr;
Theme g_theme;
float g_scale = 0;
// A plain bool is enough: the window procedure and the frame loop both run on the window thread,
// and other threads reach it through a posted message.
bool g_wake = false;
HWND g_hwnd = nullptr;
bool g_ready = false;  // ImGui's Win32 backend is set up and may see messages

struct KeyMessage {
  UINT msg;
  WPARAM w;
  LPARAM l;
};
// ImGui 1.86 keeps key state, not a queue: a press and release between two frames would be lost.
// Key messages wait here and each frame hands ImGui at most one change per key.
std::deque<KeyMessage> g_keys;

void createTarget() {
  ID3D11Texture2D* back = nullptr;
  // GetBuffer adds a reference, released below; the view holds its own on the texture.
  if (SUCCEEDED(g_swap->GetBuffer(0, IID_PPV_ARGS(&back))) && back) {
    g_device->CreateRenderTargetView(back, nullptr, &g_target);
    back->Release();
  }
}

void releaseTarget() {
  if (g_target) g_target->Release();
  g_target = nullptr;
}

// Tries the hardware driver, then the software one, and fails only when neither gives a device.
// The buffer size is left at zero, so DXGI takes it from the window's client area.
bool createDevice(HWND hwnd) {
  DXGI_SWAP_CHAIN_DESC sd{};
  sd.BufferCount = 2;
  sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  sd.OutputWindow = hwnd;
  sd.SampleDesc.Count = 1;
  sd.Windowed = TRUE;
  sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
  for (D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    D3D_FEATURE_LEVEL got;
    if (SUCCEEDED(D3D11CreateDeviceAndSwapChain(nullptr, type, nullptr, 0, levels, 2,
                                                D3D11_SDK_VERSION, &sd, &g_swap, &g_device, &got,
                                                &g_context))) {
      createTarget();
      return true;
    }
  }
  return false;
}

float dpiScale(HWND hwnd) {
  const UINT dpi = GetDpiForWindow(hwnd);
  // 144 dpi gives 1.5; a failed query returns 0 and counts as unscaled.
  return dpi ? dpi / 96.0f : 1.0f;
}

// Client area of 340 x 520 dp at `scale`, the outer frame fitted around it.
void sizeWindow(HWND hwnd, float scale, const RECT* suggested) {
  RECT r{0, 0, static_cast<LONG>(std::lround(kWidthDp * scale)),
         static_cast<LONG>(std::lround(kHeightDp * scale))};
  // At scale 1.5 the client area is 510 by 780 and the frame is measured for 144 dpi. The left and
  // top edges can turn negative, so the outer size is taken as a difference below.
  AdjustWindowRectExForDpi(&r, kStyle, FALSE, 0, static_cast<UINT>(std::lround(96 * scale)));
  const int x = suggested ? suggested->left : CW_USEDEFAULT;
  const int y = suggested ? suggested->top : CW_USEDEFAULT;
  // Without a suggested rectangle the window stays where it is and x and y are ignored.
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE | (suggested ? 0 : SWP_NOMOVE);
  SetWindowPos(hwnd, nullptr, x, y, r.right - r.left, r.bottom - r.top, flags);
}

// The ImGui context must exist before this runs. g_scale starts at 0, so the first call builds the
// fonts; repeating the same scale costs nothing.
void applyScale(float scale) {
  if (scale == g_scale) return;
  g_scale = scale;
  g_theme.Build(scale);
  if (g_ready) {  // the renderer uploads the new atlas
    ImGui_ImplDX11_InvalidateDeviceObjects();
    ImGui_ImplDX11_CreateDeviceObjects();
  }
}

// Windows also calls this from inside calls such as CreateWindowExW and SetWindowPos, so messages
// can arrive before the device or ImGui exists. The g_device and g_ready tests cover those early
// ones.
LRESULT CALLBACK wndProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      if (!g_ready) break;
      // Only key changes are queued. The characters that TranslateMessage makes from them arrive
      // as separate messages and go straight to ImGui's handler below.
      g_keys.push_back({msg, w, l});
      g_wake = true;
      return 0;
    case kWakeMessage:
      g_wake = true;
      return 0;
    case WM_SIZE:
      // A minimised window reports a size of zero, so the existing buffers are kept.
      if (g_device && w != SIZE_MINIMIZED) {
        // ResizeBuffers fails while a view still refers to the back buffer, so the view goes first
        // and is made again afterwards. Count 0 and the unknown format keep the current ones.
        releaseTarget();
        g_swap->ResizeBuffers(0, LOWORD(l), HIWORD(l), DXGI_FORMAT_UNKNOWN, 0);
        createTarget();
      }
      g_wake = true;
      return 0;
    case WM_DPICHANGED: {
      // The high word is the new dpi. The scale is applied first because sizeWindow is given
      // g_scale; the resize then brings a WM_SIZE that fits the swap chain.
      applyScale(HIWORD(w) / 96.0f);
      sizeWindow(hwnd, g_scale, reinterpret_cast<const RECT*>(l));
      g_wake = true;
      return 0;
    }
    case WM_CLOSE:
    case WM_DESTROY:
      ExitNow(0);
  }
  if (!g_ready) return DefWindowProcW(hwnd, msg, w, l);
  if (ImGui_ImplWin32_WndProcHandler(hwnd, msg, w, l)) {
    g_wake = true;
    return 1;
  }
  // Wakes the loop for mouse messages that the handler did not claim, so hover effects are still
  // drawn.
  if (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) g_wake = true;
  return DefWindowProcW(hwnd, msg, w, l);
}

// Down, up, down of one key takes three frames, while changes of different keys share a frame.
// Leftovers go back to the queue and keep the loop from blocking.
void applyKeys() {
  bool seen[256] = {};
  std::deque<KeyMessage> rest;
  while (!g_keys.empty()) {
    KeyMessage k = g_keys.front();
    g_keys.pop_front();
    // Virtual-key codes fit in a byte, and the mask keeps the index inside `seen`.
    const size_t key = k.w & 0xFF;
    if (seen[key]) {
      rest.push_back(k);
      continue;
    }
    seen[key] = true;
    // Calls ImGui's handler directly, since sending the message through wndProc would queue it
    // again.
    ImGui_ImplWin32_WndProcHandler(g_hwnd, k.msg, k.w, k.l);
  }
  g_keys.swap(rest);
}

}  // namespace

int RunWindow(App& app) {
  // Older systems (and Wine) refuse: the window then simply draws at 96 dpi.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_CLASSDC;
  wc.lpfnWndProc = wndProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = L"TarnAgentWindow";
  RegisterClassExW(&wc);
  // The size given here is provisional and includes the frame; sizeWindow sets the real one once
  // the scale is known.
  g_hwnd = CreateWindowExW(0, wc.lpszClassName, L"Tarn Agent", kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                           kWidthDp, kHeightDp, nullptr, nullptr, inst, nullptr);
  if (!g_hwnd) {
    std::fprintf(stderr, "error: creating the window failed (code %lu)\n", GetLastError());
    return 1;
  }
  if (!createDevice(g_hwnd)) {
    std::fprintf(stderr, "error: no Direct3D 11 device\n");
    return 1;
  }
  ImGui::CreateContext();
  // Needs the context created above. As g_ready is still false, it only builds the fonts, and the
  // renderer makes its objects later.
  applyScale(dpiScale(g_hwnd));
  ImGui_ImplWin32_Init(g_hwnd);
  ImGui_ImplDX11_Init(g_device, g_context);
  g_ready = true;
  // Sized before it is shown, so the window does not appear at its provisional size.
  sizeWindow(g_hwnd, g_scale, nullptr);
  ShowWindow(g_hwnd, SW_SHOWDEFAULT);
  UpdateWindow(g_hwnd);

  // PostMessageW may be called from any thread and does not wait for the window. The hook is set
  // before the poller starts.
  app.SetRedraw([] { PostMessageW(g_hwnd, kWakeMessage, 0, 0); });
  app.StartPoller();

  static Screens screens(app, g_theme);
  int frames = kFramesPerWake;
  for (;;) {
    MSG msg;
    if (frames <= 0 && g_keys.empty()) {
      // GetMessageW returns 0 for WM_QUIT and -1 on failure; both end the process.
      if (GetMessageW(&msg, nullptr, 0, 0) <= 0) ExitNow(0);
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
      frames = kFramesPerWake;
    }
    // Empties the message queue before drawing, so a burst of input shares a frame.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) ExitNow(0);
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (g_wake) {
      g_wake = false;
      frames = kFramesPerWake;
    }
    applyKeys();

    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
    ImGui::NewFrame();
    screens.Frame();
    ImGui::Render();
    const float white[4] = {1, 1, 1, 1};
    // Bound anew each frame, because a WM_SIZE may have replaced the view.
    g_context->OMSetRenderTargets(1, &g_target, nullptr);
    g_context->ClearRenderTargetView(g_target, white);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
    // A sync interval of 0 presents without waiting for the display.
    g_swap->Present(0, 0);
    --frames;
    // Holds at least two frames in reserve while a focus change is pending, so GetMessageW does
    // not block before it is drawn.
    if (screens.WantsMoreFrames() && frames < 2) frames = 2;
  }
}

}  // namespace tarn::gui
