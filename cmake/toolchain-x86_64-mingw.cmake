# Cross build of the 64-bit Windows DLL on Debian with mingw-w64:
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-mingw.cmake
# The same DLL as the 32-bit one, for 64-bit host processes: the same plain export names and
# ordinals; __stdcall means nothing on x64, so USB_CAM_CALL is empty there.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(USB_CAM_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)

# 64-bit programs need Wine's 64-bit loader; Debian's `wine` script picks the 32-bit one
# whenever wine32 is installed.
find_program(USB_CAM_WINE wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT USB_CAM_WINE)
  find_program(USB_CAM_WINE wine64)
endif()
if(USB_CAM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${USB_CAM_WINE})
endif()
