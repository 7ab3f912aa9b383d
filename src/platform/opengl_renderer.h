#pragma once
// Which OpenGL the display offers, found out before the web engine starts: the renderer's name,
// and whether it is a software rasteriser (no GPU behind it).
//
// The question is put to the display's OpenGL in a child process: loading a driver maps it into
// the process for good, and the software rasteriser brings a whole LLVM compiler (tens of MiB)
// that a client drawing in software would otherwise carry for its whole run.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::platform {

// A question under way. start() forks, so call it while the process has one thread; answer()
// may then be called from any one thread, once.
class OpenGlRendererQuery {
 public:
  // Starts the child at once; it connects to the X display of $DISPLAY (as every X program does),
  // creates an OpenGL context there and reports the renderer's name.
  static OpenGlRendererQuery start();

  OpenGlRendererQuery(OpenGlRendererQuery&& other) noexcept;
  OpenGlRendererQuery& operator=(OpenGlRendererQuery&&) = delete;
  ~OpenGlRendererQuery();

  // Waits for the child's answer, at most `limit`: the renderer's name, or none when the display
  // has no usable OpenGL, the child failed, or it had not answered in time (it is then killed).
  // The child is reaped before this returns.
  std::optional<std::string> answer(std::chrono::milliseconds limit);

 private:
  OpenGlRendererQuery(int pid, int fd) : pid_(pid), fd_(fd) {}
  void finish(bool kill_child);
  int pid_ = -1;
  int fd_ = -1;
};

// True for the names of Mesa's software rasterisers (llvmpipe, softpipe, the classic swrast
// "Software Rasterizer"), also when another layer names them inside its own name
// ("zink (llvmpipe (LLVM 15.0.6, 256 bits))").
bool is_software_rasteriser(std::string_view renderer);

}  // namespace tavrix::platform
