# Cross-compiling for Windows with Debian's mingw-w64. Give the target with
# -DTAVRIX_MINGW_ARCH=i686 (the shipped 32-bit plug-in) or x86_64 (the 64-bit test build).
if(NOT TAVRIX_MINGW_ARCH)
  set(TAVRIX_MINGW_ARCH i686)
endif()
# try_compile projects configured while CMake checks the compiler read the same file.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIX_MINGW_ARCH)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TAVRIX_MINGW_ARCH})
set(CMAKE_C_COMPILER ${TAVRIX_MINGW_ARCH}-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER ${TAVRIX_MINGW_ARCH}-w64-mingw32-g++)
set(CMAKE_RC_COMPILER ${TAVRIX_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIX_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
