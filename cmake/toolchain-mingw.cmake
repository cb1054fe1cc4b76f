# What the mingw-w64 toolchain files share; each sets USB_CAM_MINGW_PREFIX and
# CMAKE_SYSTEM_PROCESSOR, then includes this. The posix threading model is the one whose
# libstdc++ has std::mutex and std::thread; the plain <prefix>-g++ (win32 model) has neither in
# GCC 12.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${USB_CAM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${USB_CAM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${USB_CAM_MINGW_PREFIX}-windres)
set(CMAKE_AR ${USB_CAM_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${USB_CAM_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

# Headers and libraries come from the mingw sysroot only: nothing of the Linux system's /usr leaks
# into the DLL (libusb's header is the one exception, added explicitly by cmake/windows.cmake).
set(CMAKE_FIND_ROOT_PATH /usr/${USB_CAM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
