# Cross build of the 32-bit Windows DLL on Debian with mingw-w64:
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(USB_CAM_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)

# ctest runs the Windows test programs through Wine when it is installed.
find_program(USB_CAM_WINE wine)
if(USB_CAM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${USB_CAM_WINE})
endif()
