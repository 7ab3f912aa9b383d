#pragma once
// Data generated at build time by tavrix_embed (see CMakeLists.txt): the page set and the
// default window icon.
#include "config/app_config.h"

namespace tavrix {
RgbaIcon embedded_window_icon();
}  // namespace tavrix
