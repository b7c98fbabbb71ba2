/*
 * Runs Dear ImGui without a window for one frame, from context to draw data, and checks that the
 * platform's backends link. The order matters: the font atlas is built and given a texture id
 * before NewFrame, the widgets sit between Begin and End, and the draw data is read after Render
 * and before the context is destroyed.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_stdlib.h>
#ifdef _WIN32
#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>
#else
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#endif

#include <cstdint>
#include <string>

namespace {

// One frame without a window or renderer: the font atlas is built in memory and the frame ends
// in draw lists, which is all a backend would be handed.
TEST(ImGui, BuildsFontAtlasAndRendersOneFrame) {
  IMGUI_CHECKVERSION();
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // Null names keep ImGui from touching its settings and log files in the working directory.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // No platform backend fills these in, and NewFrame needs a valid display size and time step.
  io.DisplaySize = ImVec2(640, 480);
  io.DeltaTime = 1.0f / 60;
  ASSERT_NE(io.Fonts->AddFontDefault(), nullptr);

  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  ASSERT_NE(pixels, nullptr);
  EXPECT_GT(width, 0);
  EXPECT_GT(height, 0);
  EXPECT_TRUE(io.Fonts->IsBuilt());
  // Nothing is drawn, so the id only has to be recognisable: the first draw command is checked for
  // the same value.
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t{1}));

  std::string name = "host-01";
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(10, 10));
  ImGui::SetNextWindowSize(ImVec2(300, 200));
  ImGui::Begin("Registration");
  ImGui::TextUnformatted("Organisation code");
  ImGui::InputText("Device name", &name);  // imgui_stdlib
  // No mouse input is fed in, so the button cannot report a click.
  bool clicked = ImGui::Button("Register");
  ImGui::End();
  ImGui::Render();

  EXPECT_FALSE(clicked);
  EXPECT_EQ(name, "host-01");
  ImDrawData* draw = ImGui::GetDrawData();
  ASSERT_NE(draw, nullptr);
  EXPECT_TRUE(draw->Valid);
  // Must hold before CmdLists[0] is read below.
  ASSERT_GE(draw->CmdListsCount, 1);
  EXPECT_GT(draw->TotalVtxCount, 0);
  EXPECT_GT(draw->TotalIdxCount, 0);
  EXPECT_FLOAT_EQ(draw->DisplaySize.x, 640);
  EXPECT_EQ(draw->CmdLists[0]->CmdBuffer[0].GetTexID(), reinterpret_cast<ImTextureID>(intptr_t{1}));
  ImGui::DestroyContext(ctx);
}

// The platform and renderer backends resolve, with the system libraries they need, in the link.
TEST(ImGui, BackendsLink) {
  using Fn = void (*)();
#ifdef _WIN32
  // Taking the addresses is enough to make the linker resolve them; volatile keeps the compiler
  // from folding the comparisons away.
  volatile Fn backends[] = {reinterpret_cast<Fn>(&ImGui_ImplWin32_Init),
                            reinterpret_cast<Fn>(&ImGui_ImplWin32_NewFrame),
                            reinterpret_cast<Fn>(&ImGui_ImplDX11_Init),
                            reinterpret_cast<Fn>(&ImGui_ImplDX11_RenderDrawData)};
#else
  volatile Fn backends[] = {reinterpret_cast<Fn>(&ImGui_ImplGlfw_InitForOpenGL),
                            reinterpret_cast<Fn>(&ImGui_ImplOpenGL3_Init),
                            reinterpret_cast<Fn>(&ImGui_ImplOpenGL3_RenderDrawData)};
#endif
  for (const volatile Fn& fn : backends) EXPECT_NE(fn, nullptr);
}

}  // namespace
