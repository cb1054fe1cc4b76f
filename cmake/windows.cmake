# The Windows build: usb_cam.dll for host programs that load it and call its functions by plain
# name with the standard calling convention. Cross-compiled on Debian with mingw-w64, for 32-bit
# processes (cmake/toolchain-i686-mingw.cmake, the primary DLL) or 64-bit ones
# (cmake/toolchain-x86_64-mingw.cmake); see docs/windows.md.
#
# Included by the top-level CMakeLists.txt before the library targets: it provides the libusb
# header target (USB_CAM_LIBUSB) and the settings every Windows binary shares.
# usb_cam_windows_targets(), called after the library targets, gives usb_cam.dll its name, its
# export list and its client files, and adds the stand-in libusb and the Wine suites.

if(NOT MINGW OR NOT (CMAKE_SIZEOF_VOID_P EQUAL 4 OR CMAKE_SIZEOF_VOID_P EQUAL 8))
  message(FATAL_ERROR "usb_cam.dll is built for Windows with mingw-w64: configure with "
    "-DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-mingw.cmake (32-bit, the primary DLL) or "
    "cmake/toolchain-x86_64-mingw.cmake (64-bit)")
endif()
# x86: the 32-bit DLL, stdcall exports. x64: the 64-bit DLL, one calling convention.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(USB_CAM_WIN_ARCH x86)
  set(USB_CAM_WIN_BITS 32)
  set(USB_CAM_LLVM_MACHINE i386)
else()
  set(USB_CAM_WIN_ARCH x64)
  set(USB_CAM_WIN_BITS 64)
  set(USB_CAM_LLVM_MACHINE i386:x86-64)
endif()

if(NOT USB_CAM_MINGW_PREFIX)
  if(USB_CAM_WIN_ARCH STREQUAL x86)
    set(USB_CAM_MINGW_PREFIX i686-w64-mingw32)
  else()
    set(USB_CAM_MINGW_PREFIX x86_64-w64-mingw32)
  endif()
endif()
find_program(USB_CAM_DLLTOOL NAMES ${USB_CAM_MINGW_PREFIX}-dlltool REQUIRED)
find_program(USB_CAM_OBJDUMP NAMES ${USB_CAM_MINGW_PREFIX}-objdump REQUIRED)
# usb_cam.lib, the import library for MSVC and lld-link (Debian: llvm).
find_program(USB_CAM_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
enable_language(RC)

# libusb's header is platform-neutral (with _WIN32 it declares every function WINAPI); only its
# own directory is added, so nothing else of the Linux system's headers reaches the DLL.
set(USB_CAM_LIBUSB_INCLUDE_DIR /usr/include/libusb-1.0 CACHE PATH "Directory holding libusb.h")
if(NOT EXISTS ${USB_CAM_LIBUSB_INCLUDE_DIR}/libusb.h)
  message(FATAL_ERROR "libusb.h not found in ${USB_CAM_LIBUSB_INCLUDE_DIR} "
    "(install libusb-1.0-0-dev or set USB_CAM_LIBUSB_INCLUDE_DIR)")
endif()
# A real libusb-1.0.dll of the same bitness (built from libusb's source by .ci/windows.sh): when
# set, the load/scan/unload suites also run against it.
set(USB_CAM_REAL_LIBUSB_DLL "" CACHE FILEPATH "A real libusb-1.0.dll for the Wine suites")

# 64-bit time_t on 32-bit Windows too: mingw-w64's default there is 32 bits (msvcrt's _time32,
# _localtime32_s), which ends in January 2038. With this, time() is _time64 and localtime_s
# _localtime64_s on both bitnesses (src/core/library.cpp checks the size).
add_compile_definitions(__MINGW_USE_VC2005_COMPAT)

# Reproducible binaries: no build path in the objects (assertion texts, debug info before
# stripping), no link time stamp in the PE headers.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
add_link_options(-Wl,--no-insert-timestamp)

# Every binary of this build runs on a bare Windows: the C and C++ runtimes (and winpthreads)
# are linked in, so usb_cam.dll needs only KERNEL32.dll and msvcrt.dll (and finds libusb-1.0.dll
# itself at init).
add_link_options(-static)

# DLLs and programs side by side, as Windows looks for a program's DLLs in its own directory.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# What a host program's developer receives: usb_cam.dll, usb_cam.h, usb_cam.lib, libusb_cam.dll.a,
# usb_cam.def and usbcam.exe.
set(USB_CAM_DIST_DIR ${CMAKE_BINARY_DIR}/dist)
set(USB_CAM_EXPORTS_DIR ${CMAKE_BINARY_DIR}/exports)
# Commands below run in these.
file(MAKE_DIRECTORY ${USB_CAM_DIST_DIR} ${CMAKE_BINARY_DIR}/lib ${CMAKE_BINARY_DIR}/package)

# usb_cam.dll imports no libusb: its libusb backend loads libusb-1.0.dll at init, from the
# DLL's own folder first (src/backend/libusb/libusb_api.h). The library needs only the header.
# cmake/libusb-1.0.def lists the functions it looks up, for the stand-in libusb of the Wine suites.
set(USB_CAM_LIBUSB_DEF ${CMAKE_SOURCE_DIR}/cmake/libusb-1.0.def)
add_library(usb_cam_libusb INTERFACE)
target_include_directories(usb_cam_libusb SYSTEM INTERFACE ${USB_CAM_LIBUSB_INCLUDE_DIR})
set(USB_CAM_LIBUSB usb_cam_libusb)

# ctest reads the tests from the top of the build tree: testing is enabled at this level, not
# inside the function below, whose variables are its own.
if(USB_CAM_BUILD_TESTS)
  enable_testing()
endif()

# <name>.pdb for a shipped binary, written by the linker (GNU ld 2.40's --pdb) at the top of the
# build tree and named in the binary's debug directory by its file name alone: public symbols of
# every function (the static runtime's too) and section contributions, so a debugger, a crash-dump
# tool or a scanner finds it beside the binary and names the function at an address. GCC's own
# debug information is DWARF, which has no place in a PDB: no line numbers or types.
function(usb_cam_pdb target name)
  target_link_options(${target} PRIVATE -Wl,--pdb=${name}.pdb)
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES
    ${CMAKE_BINARY_DIR}/${name}.pdb)
endfunction()

# Who the binaries' VERSIONINFO names as their maker and copyright holder (a release built for
# another publisher sets both).
set(USB_CAM_COMPANY "The usb_cam developers" CACHE STRING "CompanyName of the Windows binaries")
set(USB_CAM_COPYRIGHT "Copyright (C) 2026 The usb_cam developers" CACHE STRING
  "LegalCopyright of the Windows binaries")

# Gives target a VERSIONINFO resource with the project's version (cmake/version.rc.in).
function(usb_cam_version_resource target description filename filetype)
  set(USB_CAM_RC_DESCRIPTION "${description}")
  set(USB_CAM_RC_NAME "${target}")
  set(USB_CAM_RC_FILENAME "${filename}")
  set(USB_CAM_RC_FILETYPE "${filetype}")
  set(rc ${CMAKE_BINARY_DIR}/rc/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

function(usb_cam_windows_targets)
  set(header ${CMAKE_SOURCE_DIR}/include/usb_cam.h)
  set(ordinals ${CMAKE_SOURCE_DIR}/cmake/usb_cam.ordinals)
  set(alias_def ${USB_CAM_EXPORTS_DIR}/usb_cam_alias.def)
  set(client_def ${USB_CAM_DIST_DIR}/usb_cam.def)
  set(client_implib ${USB_CAM_DIST_DIR}/libusb_cam.dll.a)
  set(msvc_implib ${USB_CAM_DIST_DIR}/usb_cam.lib)

  # The header is the one export list and cmake/usb_cam.ordinals pins their ordinals: every .def
  # and the export check's list come from these two.
  add_custom_command(
    OUTPUT ${alias_def} ${client_def} ${USB_CAM_EXPORTS_DIR}/usb_cam.exports
           ${USB_CAM_EXPORTS_DIR}/usb_cam_exports.inc
    COMMAND ${CMAKE_COMMAND} -DMODE=usb_cam -DHEADER=${header} -DORDINALS=${ordinals}
            -DARCH=${USB_CAM_WIN_ARCH} -DOUT_DIR=${USB_CAM_EXPORTS_DIR}
            -DDIST_DIR=${USB_CAM_DIST_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/gen_defs.cmake
    DEPENDS ${header} ${ordinals} ${CMAKE_SOURCE_DIR}/cmake/gen_defs.cmake
    COMMENT "Generating the usb_cam.dll export lists from include/usb_cam.h"
    VERBATIM)
  add_custom_target(usb_cam_export_lists DEPENDS ${alias_def} ${client_def}
    ${USB_CAM_EXPORTS_DIR}/usb_cam.exports ${USB_CAM_EXPORTS_DIR}/usb_cam_exports.inc)

  # No dllexport on the functions: the alias .def alone exports each under its plain name
  # (`name = name@N`), with no decorated duplicate, at its pinned ordinal.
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
  usb_cam_pdb(usb_cam usb_cam)
  usb_cam_version_resource(usb_cam "usb_cam camera library (${USB_CAM_WIN_BITS}-bit)" usb_cam.dll
    VFT_DLL)

  # The client import libraries, both from the client .def: symbols `_name@N` (x86; plain `name`
  # on x64) that import `name`, as a program compiled with include/usb_cam.h needs them.
  # libusb_cam.dll.a for MinGW; usb_cam.lib, in the short import format, for MSVC and lld-link.
  # Both are written in dist/ under a relative name, as the archive's member names derive from it.
  if(USB_CAM_WIN_ARCH STREQUAL x86)
    set(kill_at --kill-at)
    set(llvm_kill_at -k)
  else()
    set(kill_at)
    set(llvm_kill_at)
  endif()
  add_custom_command(OUTPUT ${client_implib}
    COMMAND ${USB_CAM_DLLTOOL} ${kill_at} --input-def usb_cam.def --dllname usb_cam.dll
            --output-lib libusb_cam.dll.a
    WORKING_DIRECTORY ${USB_CAM_DIST_DIR}
    DEPENDS ${client_def}
    COMMENT "Generating the usb_cam.dll import library for MinGW"
    VERBATIM)
  add_custom_command(OUTPUT ${msvc_implib}
    COMMAND ${USB_CAM_LLVM_DLLTOOL} -m ${USB_CAM_LLVM_MACHINE} ${llvm_kill_at} -d usb_cam.def
            -D usb_cam.dll -l usb_cam.lib
    WORKING_DIRECTORY ${USB_CAM_DIST_DIR}
    DEPENDS ${client_def}
    COMMENT "Generating the usb_cam.dll import library for MSVC"
    VERBATIM)
  add_custom_command(OUTPUT ${USB_CAM_DIST_DIR}/usb_cam.h
    COMMAND ${CMAKE_COMMAND} -E copy ${header} ${USB_CAM_DIST_DIR}/usb_cam.h
    DEPENDS ${header}
    VERBATIM)
  add_custom_target(usb_cam_implibs
    DEPENDS ${client_implib} ${msvc_implib} ${USB_CAM_DIST_DIR}/usb_cam.h)

  # What a client program links: the header and the import library.
  add_library(usb_cam_client INTERFACE)
  target_include_directories(usb_cam_client INTERFACE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(usb_cam_client INTERFACE ${client_implib})
  add_dependencies(usb_cam_client usb_cam_implibs usb_cam)

  # usbcam.exe, the command-line program, linked as a client.
  if(USB_CAM_BUILD_TOOLS)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tools ${CMAKE_BINARY_DIR}/tools)
  endif()
  set(programs ${CMAKE_BINARY_DIR}/usb_cam.pdb)
  if(TARGET usbcam)
    list(APPEND programs $<TARGET_FILE:usbcam> ${CMAKE_BINARY_DIR}/usbcam.pdb)
  endif()
  add_custom_target(usb_cam_dist ALL
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:usb_cam> ${programs} ${USB_CAM_DIST_DIR}/
    COMMENT "Collecting usb_cam.dll and its client files in ${USB_CAM_DIST_DIR}"
    VERBATIM)
  add_dependencies(usb_cam_dist usb_cam usb_cam_implibs)
  if(TARGET usbcam)
    add_dependencies(usb_cam_dist usbcam)
  endif()

  # `cmake --install` puts the same files under the prefix.
  # (The release archive: `--target dist`, below.)
  install(FILES $<TARGET_FILE:usb_cam> ${programs} DESTINATION bin)
  install(FILES ${header} DESTINATION include)
  install(FILES ${client_implib} ${msvc_implib} ${client_def} DESTINATION lib)

  usb_cam_release_archive()

  if(USB_CAM_BUILD_TESTS)
    add_subdirectory(${CMAKE_SOURCE_DIR}/sim/transport/standin
      ${CMAKE_BINARY_DIR}/sim/transport/standin)
    add_subdirectory(${CMAKE_SOURCE_DIR}/tests/win ${CMAKE_BINARY_DIR}/tests/win)
  endif()
endfunction()

# What goes into the release archive besides what usb_cam_release_archive() puts there itself:
# usb_cam_archive_file(<path in the archive> <file>) adds one more file (a driver's INF, a
# licence text, ...). Call it before usb_cam_windows_targets(); .ci/windows.sh's check_listing
# names every file the archive must hold.
function(usb_cam_archive_file entry file)
  set_property(GLOBAL APPEND PROPERTY USB_CAM_ARCHIVE_FILES "${entry}=${file}")
endfunction()

# `cmake --build <dir> --target dist`: usb_cam-<version>-win32.zip (win64 for the 64-bit build)
# beside dist/: README.txt first (what each file is, how to link and load, what goes next to a
# program), dist/'s files, the real libusb-1.0.dll the DLL loads (USB_CAM_REAL_LIBUSB_DLL, with
# the COPYING and SOURCE.txt .ci/windows.sh puts beside it), the docs a user of the DLL needs
# and the licence texts of what is linked into the binaries. Unpacked, usbcam.exe and a host
# program run with nothing else. Every file in it has the time of the source's last commit (or
# SOURCE_DATE_EPOCH), so two builds from one commit give the same archive.
function(usb_cam_release_archive)
  set(name usb_cam-${PROJECT_VERSION}-win${USB_CAM_WIN_BITS})
  set(stage ${CMAKE_BINARY_DIR}/package/${name})
  set(zip ${CMAKE_BINARY_DIR}/${name}.zip)
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR epoch STREQUAL "")
      set(epoch 946684800)  # 2000-01-01, for a source tree outside git
    endif()
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
  set(epoch $ENV{SOURCE_DATE_EPOCH})
  unset(ENV{SOURCE_DATE_EPOCH})
  # Info-ZIP's zip: with -X it stores a file's mode and modification time alone (libarchive's
  # zip adds access and change times, which differ from build to build).
  find_program(USB_CAM_ZIP zip REQUIRED)
  find_program(USB_CAM_TOUCH touch REQUIRED)

  set(USB_CAM_README_BITS ${USB_CAM_WIN_BITS})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows-README.txt.in ${CMAKE_BINARY_DIR}/README.txt
    @ONLY NEWLINE_STYLE CRLF)

  # <path in the archive>=<file>, README.txt first: an unzip tool lists it first.
  set(pairs README.txt=${CMAKE_BINARY_DIR}/README.txt)
  foreach(file usb_cam.dll usb_cam.pdb usb_cam.h usb_cam.lib libusb_cam.dll.a usb_cam.def)
    list(APPEND pairs ${file}=${USB_CAM_DIST_DIR}/${file})
  endforeach()
  if(TARGET usbcam)
    list(APPEND pairs usbcam.exe=${USB_CAM_DIST_DIR}/usbcam.exe
      usbcam.pdb=${USB_CAM_DIST_DIR}/usbcam.pdb)
  endif()
  # libusb, as the DLL finds it: beside usb_cam.dll. Its licence (LGPL 2.1) and where its source
  # comes from travel with it.
  set(libusb_missing)
  if(USB_CAM_REAL_LIBUSB_DLL)
    get_filename_component(libusb_dir ${USB_CAM_REAL_LIBUSB_DLL} DIRECTORY)
    foreach(file ${libusb_dir}/COPYING ${libusb_dir}/SOURCE.txt)
      if(NOT EXISTS ${file})
        message(FATAL_ERROR "${file} not found: the release archive ships libusb-1.0.dll with "
          "its licence (COPYING) and the note of where its source comes from (SOURCE.txt)")
      endif()
    endforeach()
    list(APPEND pairs libusb-1.0.dll=${USB_CAM_REAL_LIBUSB_DLL}
      licences/libusb-1.0.txt=${libusb_dir}/COPYING
      licences/libusb-1.0-source.txt=${libusb_dir}/SOURCE.txt)
  else()
    set(libusb_missing COMMAND ${CMAKE_COMMAND} -E echo
      "dist: set USB_CAM_REAL_LIBUSB_DLL to the libusb-1.0.dll the archive ships (.ci/windows.sh builds one)"
      COMMAND ${CMAKE_COMMAND} -E false)
  endif()
  # The pages a user of the DLL reads: the host API, virtual cameras, the firmware file, Windows
  # (linking, loading, the driver), the command-line program, Python.
  foreach(doc host-api virtual-cameras firmware windows cli python)
    list(APPEND pairs docs/${doc}.md=${CMAKE_SOURCE_DIR}/docs/${doc}.md)
  endforeach()
  # The licences of what the static link puts into the binaries: the mingw-w64 runtime and
  # winpthreads, GCC's runtime libraries, and CLI11 (usbcam.exe).
  set(licences mingw-w64=/usr/share/doc/mingw-w64-common/copyright
    gcc=/usr/share/doc/gcc-mingw-w64-base/copyright)
  if(TARGET usbcam)
    list(APPEND licences CLI11=/usr/share/doc/libcli11-dev/copyright)
  endif()
  foreach(licence IN LISTS licences)
    string(REGEX REPLACE "=.*" "" what "${licence}")
    string(REGEX REPLACE "^[^=]+=" "" from "${licence}")
    if(NOT EXISTS ${from})
      message(FATAL_ERROR "${from} not found: the release archive needs its licence text")
    endif()
    list(APPEND pairs licences/${what}.txt=${from})
  endforeach()
  get_property(extra GLOBAL PROPERTY USB_CAM_ARCHIVE_FILES)
  list(APPEND pairs ${extra})

  set(copies)
  set(entries)
  set(depends)
  foreach(pair IN LISTS pairs)
    string(REGEX REPLACE "=.*" "" entry "${pair}")
    string(REGEX REPLACE "^[^=]+=" "" from "${pair}")
    get_filename_component(folder ${stage}/${entry} DIRECTORY)
    list(APPEND copies COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
      COMMAND ${CMAKE_COMMAND} -E copy ${from} ${stage}/${entry})
    list(APPEND entries ${name}/${entry})
  endforeach()
  # Packed anew on every build of the target, from what dist/ holds then.
  add_custom_target(dist
    ${libusb_missing}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage} ${zip}
    ${copies}
    COMMAND ${USB_CAM_TOUCH} -d @${epoch} ${entries}
    COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${USB_CAM_ZIP} -q -X -D ${zip} ${entries}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/package
    BYPRODUCTS ${zip}
    COMMENT "Packing ${name}.zip"
    VERBATIM)
  add_dependencies(dist usb_cam_dist)
endfunction()
