# The 32-bit Windows build: usb_cam.dll for host programs that load it and call its functions by
# plain name with the standard calling convention. Cross-compiled on Debian with mingw-w64 (see
# cmake/toolchain-i686-mingw.cmake and docs/windows.md).
#
# Included by the top-level CMakeLists.txt before the library targets: it provides the libusb
# import target (USB_CAM_LIBUSB) and the settings every Windows binary shares.
# usb_cam_windows_targets(), called after the library targets, gives usb_cam.dll its name, its
# export list and its client files, and adds the stand-in libusb and the Wine suites.

if(NOT MINGW OR NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "usb_cam.dll is built for 32-bit Windows with mingw-w64: configure with "
    "-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake")
endif()

if(NOT USB_CAM_MINGW_PREFIX)
  set(USB_CAM_MINGW_PREFIX i686-w64-mingw32)
endif()
find_program(USB_CAM_DLLTOOL NAMES ${USB_CAM_MINGW_PREFIX}-dlltool REQUIRED)
find_program(USB_CAM_OBJDUMP NAMES ${USB_CAM_MINGW_PREFIX}-objdump REQUIRED)

# libusb's header is platform-neutral (with _WIN32 it declares every function WINAPI); only its
# own directory is added, so nothing else of the Linux system's headers reaches the DLL.
set(USB_CAM_LIBUSB_INCLUDE_DIR /usr/include/libusb-1.0 CACHE PATH "Directory holding libusb.h")
if(NOT EXISTS ${USB_CAM_LIBUSB_INCLUDE_DIR}/libusb.h)
  message(FATAL_ERROR "libusb.h not found in ${USB_CAM_LIBUSB_INCLUDE_DIR} "
    "(install libusb-1.0-0-dev or set USB_CAM_LIBUSB_INCLUDE_DIR)")
endif()

# Every binary of this build runs on a bare Windows: the C and C++ runtimes (and winpthreads)
# are linked in, so usb_cam.dll needs only KERNEL32.dll, msvcrt.dll and libusb-1.0.dll.
add_link_options(-static)

# DLLs and programs side by side, as Windows looks for a program's DLLs in its own directory.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# What a host program's developer receives: usb_cam.dll, usb_cam.h, libusb_cam.dll.a, usb_cam.def.
set(USB_CAM_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(USB_CAM_EXPORTS_DIR ${CMAKE_BINARY_DIR}/exports)

# libusb import library, from our own .def (no mingw libusb package exists): the functions are
# imported by plain name, which every libusb-1.0.dll exports.
set(USB_CAM_LIBUSB_DEF ${CMAKE_SOURCE_DIR}/cmake/libusb-1.0.def)
set(USB_CAM_LIBUSB_IMPLIB ${CMAKE_BINARY_DIR}/lib/libusb-1.0.dll.a)
add_custom_command(OUTPUT ${USB_CAM_LIBUSB_IMPLIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/lib
  COMMAND ${USB_CAM_DLLTOOL} --kill-at --input-def ${USB_CAM_LIBUSB_DEF}
          --dllname libusb-1.0.dll --output-lib ${USB_CAM_LIBUSB_IMPLIB}
  DEPENDS ${USB_CAM_LIBUSB_DEF}
  COMMENT "Generating the libusb-1.0.dll import library"
  VERBATIM)
add_custom_target(usb_cam_libusb_implib DEPENDS ${USB_CAM_LIBUSB_IMPLIB})
add_library(usb_cam_libusb UNKNOWN IMPORTED)
set_target_properties(usb_cam_libusb PROPERTIES
  IMPORTED_LOCATION ${USB_CAM_LIBUSB_IMPLIB}
  INTERFACE_INCLUDE_DIRECTORIES ${USB_CAM_LIBUSB_INCLUDE_DIR})
add_dependencies(usb_cam_libusb usb_cam_libusb_implib)
set(USB_CAM_LIBUSB usb_cam_libusb)

# ctest reads the tests from the top of the build tree: testing is enabled at this level, not
# inside the function below, whose variables are its own.
if(USB_CAM_BUILD_TESTS)
  enable_testing()
endif()

function(usb_cam_windows_targets)
  set(header ${CMAKE_SOURCE_DIR}/include/usb_cam.h)
  set(alias_def ${USB_CAM_EXPORTS_DIR}/usb_cam_alias.def)
  set(client_def ${USB_CAM_DIST_DIR}/usb_cam.def)
  set(client_implib ${USB_CAM_DIST_DIR}/libusb_cam.dll.a)

  # The header is the one export list: every .def and the export check's list come from it.
  add_custom_command(
    OUTPUT ${alias_def} ${client_def} ${USB_CAM_EXPORTS_DIR}/usb_cam.exports
           ${USB_CAM_EXPORTS_DIR}/usb_cam_exports.inc
    COMMAND ${CMAKE_COMMAND} -DMODE=usb_cam -DHEADER=${header} -DOUT_DIR=${USB_CAM_EXPORTS_DIR}
            -DDIST_DIR=${USB_CAM_DIST_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/gen_defs.cmake
    DEPENDS ${header} ${CMAKE_SOURCE_DIR}/cmake/gen_defs.cmake
    COMMENT "Generating the usb_cam.dll export lists from include/usb_cam.h"
    VERBATIM)
  add_custom_target(usb_cam_export_lists DEPENDS ${alias_def} ${client_def}
    ${USB_CAM_EXPORTS_DIR}/usb_cam.exports ${USB_CAM_EXPORTS_DIR}/usb_cam_exports.inc)

  # No dllexport on the functions: the alias .def alone exports each under its plain name
  # (`name = name@N`), with no decorated duplicate.
  target_sources(usb_cam PRIVATE ${alias_def})
  add_dependencies(usb_cam usb_cam_export_lists)
  set_target_properties(usb_cam PROPERTIES
    PREFIX ""
    OUTPUT_NAME usb_cam
    # ld's own import library names the plain symbols, which a client declaring the functions
    # __stdcall cannot link against; it is kept out of the way of the real one below.
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/ld
    LINK_DEPENDS ${alias_def})
  target_link_options(usb_cam PRIVATE -s)

  # The client import library: `_name@N` symbols that import `name`, as a program compiled
  # with include/usb_cam.h (the functions __stdcall) needs them.
  add_custom_command(OUTPUT ${client_implib}
    COMMAND ${USB_CAM_DLLTOOL} --kill-at --input-def ${client_def} --dllname usb_cam.dll
            --output-lib ${client_implib}
    DEPENDS ${client_def}
    COMMENT "Generating the usb_cam.dll client import library"
    VERBATIM)
  add_custom_command(OUTPUT ${USB_CAM_DIST_DIR}/usb_cam.h
    COMMAND ${CMAKE_COMMAND} -E copy ${header} ${USB_CAM_DIST_DIR}/usb_cam.h
    DEPENDS ${header}
    VERBATIM)
  add_custom_target(usb_cam_dist ALL
    DEPENDS ${client_implib} ${USB_CAM_DIST_DIR}/usb_cam.h
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:usb_cam> ${USB_CAM_DIST_DIR}/
    COMMENT "Collecting usb_cam.dll and its client files in ${USB_CAM_DIST_DIR}"
    VERBATIM)
  add_dependencies(usb_cam_dist usb_cam)

  # `cmake --install` puts the same four files under the prefix.
  install(FILES $<TARGET_FILE:usb_cam> DESTINATION bin)
  install(FILES ${header} DESTINATION include)
  install(FILES ${client_implib} ${client_def} DESTINATION lib)

  # What a client program links: the header and the import library.
  add_library(usb_cam_client INTERFACE)
  target_include_directories(usb_cam_client INTERFACE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(usb_cam_client INTERFACE ${client_implib})
  add_dependencies(usb_cam_client usb_cam_dist)

  if(USB_CAM_BUILD_TESTS)
    add_subdirectory(${CMAKE_SOURCE_DIR}/sim/transport/standin
      ${CMAKE_BINARY_DIR}/sim/transport/standin)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/win ${CMAKE_BINARY_DIR}/tests/win)
  endif()
endfunction()
