#pragma once
// Which OpenGL the display offers, found out before the web engine starts: the renderer's name,
// and whether it is a software rasteriser (no GPU behind it).
//
// The question is put to the display's OpenGL in a child process: loading a driver maps it into
// the process for good, and the software rasteriser brings a whole LLVM compiler (tens of MiB)
// that a client drawing in software would otherwise carry for its whole run.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::platform {

// A question under way, or its answer remembered from an earlier start. start() forks, so call
// it while the process has one thread; answer() may then be called from any one thread, once.
//
// The answer is the same at every start while nothing that decides it changed, and asking costs
// the child's start of the driver (the whole LLVM compiler for llvmpipe): the child writes what it
// found into a small file, with what it depended on, and a later start takes the name from there
// without asking. It depends on the X server behind $DISPLAY (only a display on this machine,
// whose socket each server start makes anew), the driver settings in the environment, Mesa's
// configuration files and every file the child had mapped once it had its answer (the GL
// dispatch, the vendor library, the DRI driver and what they load), with the folders the newly
// loaded ones lie in (a driver added beside them). Any difference, or a file that is not whole,
// and the display is asked again.
class OpenGlRendererQuery {
 public:
  // The remembered answer when it still holds, else the child at once; it connects to the X
  // display of $DISPLAY (as every X program does), creates an OpenGL context there and reports
  // the renderer's name. The answer is remembered in `memo` (none: neither read nor written);
  // without an argument in the client's cache folder.
  static OpenGlRendererQuery start();
  static OpenGlRendererQuery start(const std::optional<std::filesystem::path>& memo);

  // The remembered file in the client's cache folder, when there is one.
  static std::optional<std::filesystem::path> default_memo();

  OpenGlRendererQuery(OpenGlRendererQuery&& other) noexcept;
  OpenGlRendererQuery& operator=(OpenGlRendererQuery&&) = delete;
  ~OpenGlRendererQuery();

  // Waits for the child's answer, at most `limit`: the renderer's name, or none when the display
  // has no usable OpenGL, the child failed, or it had not answered in time (it is then killed).
  // A child that answered may still be writing down its answer: it is reaped by a thread of its
  // own; any other is reaped before this returns. A remembered answer comes at once.
  std::optional<std::string> answer(std::chrono::milliseconds limit);

 private:
  OpenGlRendererQuery(int pid, int fd) : pid_(pid), fd_(fd) {}
  explicit OpenGlRendererQuery(std::string remembered) : remembered_(std::move(remembered)) {}
  void finish(bool kill_child);
  int pid_ = -1;
  int fd_ = -1;
  std::optional<std::string> remembered_;
};

// True for the names of Mesa's software rasterisers (llvmpipe, softpipe, the classic swrast
// "Software Rasterizer"), also when another layer names them inside its own name
// ("zink (llvmpipe (LLVM 15.0.6, 256 bits))").
bool is_software_rasteriser(std::string_view renderer);

}  // namespace tavrix::platform
