/*
 * Tests the OpenGL renderer helpers. is_software_rasteriser sorts renderer strings into software
 * rasterisers and GPUs, and OpenGlRendererQuery starts a child process whose answer is awaited
 * within a time limit.
 */
#include "platform/opengl_renderer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

namespace tavrix::platform {
namespace {

TEST(OpenGlRenderer, SoftwareRasterisersAreToldFromGpus) {
  struct Case {
    const char* renderer;
    bool software;
  };
  // Matching ignores case (LLVMPIPE), and a zink wrapper around llvmpipe still counts as software.
  // virgl over a hardware GPU does not count, and neither does the empty string.
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa swrast", true},
      {"zink (llvmpipe (LLVM 15.0.6, 256 bits))", true},
      {"LLVMPIPE", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
      {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
      {"virgl (Mesa Intel(R) Xe Graphics (TGL GT2))", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_software_rasteriser(c.renderer), c.software) << c.renderer;
}

// Without an X display the child finds no OpenGL: no answer, and no child left behind.
TEST(OpenGlRenderer, NoDisplayGivesNoAnswer) {
  const char* display = getenv("DISPLAY");
  std::string saved = display ? display : "";
  // DISPLAY is removed so the child cannot reach an X server.
  unsetenv("DISPLAY");
  auto query = OpenGlRendererQuery::start();
  EXPECT_EQ(query.answer(std::chrono::seconds(10)), std::nullopt);
  if (display) setenv("DISPLAY", saved.c_str(), 1);
  // waitpid(-1, ..., WNOHANG) returns -1 when no child process remains, so the query has reaped
  // its child.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the child was reaped";
}

}  // namespace
}  // namespace tavrix::platform
