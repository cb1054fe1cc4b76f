# Generates the Windows export and import lists at build time, so that adding an export is one
# edit of include/usb_cam.h and one line of cmake/usb_cam.ordinals.
#
#   cmake -DMODE=usb_cam -DHEADER=include/usb_cam.h -DORDINALS=cmake/usb_cam.ordinals
#         -DARCH=x86|x64 -DOUT_DIR=<dir> -DDIST_DIR=<dir> -P gen_defs.cmake
#     OUT_DIR/usb_cam_alias.def    linker input of usb_cam.dll: `name = name@N @ordinal` (x86) or
#                                  `name @ordinal` (x64): plain names only, pinned ordinals
#     OUT_DIR/usb_cam.exports      `name ordinal`, one a line: what the export check expects
#     OUT_DIR/usb_cam_exports.inc  USB_CAM_EXPORT(name, N) lines for the Wine suites
#     DIST_DIR/usb_cam.def         `name@N @ordinal` lines (x64: `name @ordinal`): the client
#                                  .def, from which dlltool makes the import libraries
#
#   cmake -DMODE=standin -DINPUT=cmake/libusb-1.0.def -DARCH=x86|x64 -DOUT_DIR=<dir> -P gen_defs.cmake
#     OUT_DIR/libusb-1.0.def       linker input of the stand-in libusb: on x86 every function under
#                                  its plain and its decorated name, as a real libusb-1.0.dll has
#                                  them; on x64 (no decoration) the plain name alone
#     OUT_DIR/libusb-1.0.exports   the plain names, one a line
#
#   cmake -DMODE=undecorated -DINPUT=<a .def of name@N lines> -DOUT=<file> -P gen_defs.cmake
#     OUT                          the same DLL and functions without the @N: the .def of an x64
#                                  import library (x64 has one calling convention, no decoration)
#
# Every export of the header is one line
#   USB_CAM_API <return type> USB_CAM_CALL <name>(<parameters>);
# 32-bit stdcall decorates a name with the bytes its arguments take on the stack: 4 for each int
# or pointer, 8 for a 64-bit scalar. A wrong count cannot slip through: the DLL's link then fails
# with "undefined reference to name@N". The generated files name their sources by their path in
# the repository, never the build machine's, so two builds from one commit write the same bytes.
cmake_minimum_required(VERSION 3.16)

# Bytes one parameter takes on the 32-bit stack.
function(param_bytes param out)
    if(param MATCHES "[*[]")
        set(${out} 4 PARENT_SCOPE)
    elseif(param MATCHES "(^|[ \t])(double|long[ \t]+long|__int64|u?int64_t|usb_cam_int64)([ \t]|$)")
        set(${out} 8 PARENT_SCOPE)
    else()
        set(${out} 4 PARENT_SCOPE)
    endif()
endfunction()

# Reads the header's export declarations into NAMES and BYTES (parallel lists, header order).
function(read_exports header names_out bytes_out)
    file(READ "${header}" text)
    # Declarations end in ';', which a CMake list would split on; they are not needed.
    string(REPLACE ";" "" text "${text}")
    string(REGEX MATCHALL "(^|\n)[ \t]*USB_CAM_API[ \t][^\n]*" decls "${text}")
    set(names)
    set(bytes)
    foreach(decl IN LISTS decls)
        string(STRIP "${decl}" decl)
        set(pattern "^USB_CAM_API[ \t]+[^()]*[ \t*]USB_CAM_CALL[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
        string(APPEND pattern "[ \t]*\\(([^()]*)\\)[ \t]*(/\\*.*\\*/)?[ \t]*$")
        if(NOT decl MATCHES "${pattern}")
            message(FATAL_ERROR "${header}: an export declaration this build cannot read:\n"
                "  ${decl}\n"
                "Write each export on one line: USB_CAM_API <type> USB_CAM_CALL <name>(<params>);")
        endif()
        set(name "${CMAKE_MATCH_1}")
        string(STRIP "${CMAKE_MATCH_2}" params)
        if(name IN_LIST names)
            message(FATAL_ERROR "${header}: ${name} is declared twice")
        endif()
        set(total 0)
        if(NOT params STREQUAL "" AND NOT params STREQUAL "void")
            string(REPLACE "," ";" params "${params}")
            foreach(param IN LISTS params)
                param_bytes("${param}" n)
                math(EXPR total "${total} + ${n}")
            endforeach()
        endif()
        list(APPEND names "${name}")
        list(APPEND bytes "${total}")
    endforeach()
    if(NOT names)
        message(FATAL_ERROR "${header}: no USB_CAM_API declarations found")
    endif()
    set(${names_out} "${names}" PARENT_SCOPE)
    set(${bytes_out} "${bytes}" PARENT_SCOPE)
endfunction()

# Reads cmake/usb_cam.ordinals into ORDINALS (a list parallel to NAMES) and stops the build when
# the file and the header disagree: an export without a line, a line without an export, numbers
# that do not increase. A number may be skipped: it stays reserved for an export that may come.
function(read_ordinals file names ordinals_out)
    file(STRINGS "${file}" lines REGEX "^[^#]")
    set(listed)
    set(numbers)
    set(expect 1)
    foreach(line IN LISTS lines)
        if(NOT line MATCHES "^([0-9]+)[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*$")
            message(FATAL_ERROR "cmake/usb_cam.ordinals: a line this build cannot read: ${line}")
        endif()
        if(CMAKE_MATCH_1 LESS expect)
            message(FATAL_ERROR "cmake/usb_cam.ordinals: ${CMAKE_MATCH_2} has ordinal "
                "${CMAKE_MATCH_1} where ${expect} or more comes next: ordinals increase and never "
                "change")
        endif()
        if(NOT CMAKE_MATCH_2 IN_LIST names)
            message(FATAL_ERROR "cmake/usb_cam.ordinals: ${CMAKE_MATCH_2} is not an export of "
                "include/usb_cam.h (an export is never removed: its ordinal stays taken)")
        endif()
        list(APPEND listed "${CMAKE_MATCH_2}")
        list(APPEND numbers "${CMAKE_MATCH_1}")
        math(EXPR expect "${CMAKE_MATCH_1} + 1")
    endforeach()
    set(ordinals)
    foreach(name IN LISTS names)
        list(FIND listed "${name}" at)
        if(at LESS 0)
            message(FATAL_ERROR "include/usb_cam.h: ${name} has no ordinal: add the line\n"
                "  ${expect} ${name}\nat the end of cmake/usb_cam.ordinals (or the number "
                "reserved for it)")
        endif()
        list(GET numbers ${at} ordinal)
        list(APPEND ordinals ${ordinal})
    endforeach()
    set(${ordinals_out} "${ordinals}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "usb_cam")
    read_exports("${HEADER}" names bytes)
    read_ordinals("${ORDINALS}" "${names}" ordinals)
    string(CONCAT note "generated from include/usb_cam.h and cmake/usb_cam.ordinals by "
        "cmake/gen_defs.cmake: edit those, not this file")
    if(ARCH STREQUAL "x64")
        set(bits 64)
    else()
        set(bits 32)
    endif()
    set(alias "; ${note}\nLIBRARY usb_cam.dll\nEXPORTS\n")
    set(client "; usb_cam.dll for ${bits}-bit Windows: ${note}\n")
    string(APPEND client "; The import libraries usb_cam.lib (MSVC, lld-link) and libusb_cam.dll.a (MinGW) ")
    string(APPEND client "are made from it\n; with llvm-dlltool and dlltool (docs/windows.md); ")
    string(APPEND client "do not feed it to MSVC's lib /def.\n")
    string(APPEND client "LIBRARY usb_cam.dll\nEXPORTS\n")
    set(plain "")
    set(inc "/* ${note} */\n")
    foreach(name n ordinal IN ZIP_LISTS names bytes ordinals)
        if(ARCH STREQUAL "x64")
            string(APPEND alias "    ${name} @${ordinal}\n")
            string(APPEND client "    ${name} @${ordinal}\n")
        else()
            string(APPEND alias "    ${name} = ${name}@${n} @${ordinal}\n")
            string(APPEND client "    ${name}@${n} @${ordinal}\n")
        endif()
        string(APPEND plain "${name} ${ordinal}\n")
        string(APPEND inc "USB_CAM_EXPORT(${name}, ${n})\n")
    endforeach()
    file(MAKE_DIRECTORY "${OUT_DIR}" "${DIST_DIR}")
    file(WRITE "${OUT_DIR}/usb_cam_alias.def" "${alias}")
    file(WRITE "${OUT_DIR}/usb_cam.exports" "${plain}")
    file(WRITE "${OUT_DIR}/usb_cam_exports.inc" "${inc}")
    file(WRITE "${DIST_DIR}/usb_cam.def" "${client}")
elseif(MODE STREQUAL "standin" OR MODE STREQUAL "undecorated")
    file(STRINGS "${INPUT}" entries REGEX "^[ \t]+[A-Za-z_][A-Za-z0-9_]*(@[0-9]+)?[ \t]*$")
    file(STRINGS "${INPUT}" library REGEX "^LIBRARY[ \t]")
    get_filename_component(input_name "${INPUT}" NAME)
    set(def "; generated from ${input_name} by cmake/gen_defs.cmake\n${library}\nEXPORTS\n")
    set(plain "")
    foreach(entry IN LISTS entries)
        string(STRIP "${entry}" entry)
        string(REGEX REPLACE "@[0-9]+$" "" name "${entry}")
        if(MODE STREQUAL "standin" AND ARCH STREQUAL "x86" AND NOT name STREQUAL entry)
            string(APPEND def "    ${name} = ${entry}\n    ${entry}\n")
        else()
            string(APPEND def "    ${name}\n")
        endif()
        string(APPEND plain "${name}\n")
    endforeach()
    if(MODE STREQUAL "undecorated")
        get_filename_component(dir "${OUT}" DIRECTORY)
        file(MAKE_DIRECTORY "${dir}")
        file(WRITE "${OUT}" "${def}")
    else()
        file(MAKE_DIRECTORY "${OUT_DIR}")
        file(WRITE "${OUT_DIR}/libusb-1.0.def" "${def}")
        file(WRITE "${OUT_DIR}/libusb-1.0.exports" "${plain}")
    endif()
else()
    message(FATAL_ERROR "gen_defs.cmake: MODE must be usb_cam, standin or undecorated")
endif()
