# Checks the layering (docs/architecture.md) of the sources under ROOT (src/, sim/, tools/), and
# fails on a breach:
#   cmake -DROOT=. -P check_layers.cmake
# - each folder of src/ includes only the folders the direction table below allows it
#   (api -> what the exports do -> core -> backend -> virtual cameras -> the camera's formats),
#   so nothing under src/ includes the test rig or the tools;
# - sim/ (the test rig) and tools/ stand above the library's public surface: they include the
#   public header, the camera's formats and (the rig and its program usbcam-sim) the virtual
#   cameras, never the library's internals;
# - libusb (its header or any libusb_ call) appears only in src/backend/libusb/;
# - exports are defined only in src/api/, where each enters through entry();
# - the library's own code never reaches for the tests' accessor;
# - the process's library object (lib()) is reached only in src/api/ (and by the tests' accessor):
#   every layer below takes the object it is given as a Library&;
# - the camera's formats (src/protocol/) include nothing but the standard library and each other.
cmake_minimum_required(VERSION 3.16)

if(NOT DEFINED ROOT)
    message(FATAL_ERROR "check_layers.cmake: -DROOT=... is required")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# The direction table: the folders each folder may include ("" is the public header usb_cam.h
# and a file's neighbours, included without a folder).
set(allowed_api api core discovery images liveview firmware trigger backend protocol)
set(allowed_discovery discovery core backend protocol)
set(allowed_images images core backend protocol)
set(allowed_liveview liveview core backend protocol)
set(allowed_firmware firmware core backend protocol)
set(allowed_trigger trigger core backend protocol)
set(allowed_core core backend protocol)
set(allowed_backend backend virtual protocol)
set(allowed_virtual virtual protocol)
set(allowed_protocol protocol)
set(allowed_sim sim virtual protocol)
set(allowed_tools/usbcam protocol)
set(allowed_tools/usbcam-sim sim virtual protocol)

# The folders #include "..." names in `text`, one per include ("" for none).
function(included_folders text out)
    string(REGEX MATCHALL "#include[ \t]*\"[^\"]*\"" includes "${text}")
    set(folders)
    foreach(inc IN LISTS includes)
        string(REGEX REPLACE "#include[ \t]*\"([^\"]*)\"" "\\1" path "${inc}")
        if(path MATCHES "^([^/]+)/")
            list(APPEND folders "${CMAKE_MATCH_1}")
        else()
            list(APPEND folders "-")
        endif()
    endforeach()
    set(${out} "${folders}" PARENT_SCOPE)
endfunction()

# Appends a breach for every folder `rel` includes that `allowed` does not list.
function(check_direction rel text allowed)
    included_folders("${text}" folders)
    list(REMOVE_DUPLICATES folders)
    foreach(f IN LISTS folders)
        if(NOT f STREQUAL "-" AND NOT f IN_LIST allowed)
            set(breaches ${breaches} "${rel}: includes ${f}/, against the direction table"
                PARENT_SCOPE)
        endif()
    endforeach()
endfunction()

set(breaches)
file(GLOB_RECURSE sources RELATIVE "${ROOT}/src" "${ROOT}/src/*.cpp" "${ROOT}/src/*.h")
foreach(rel IN LISTS sources)
    file(READ "${ROOT}/src/${rel}" text)
    # Comments and log texts may name libusb; code may not.
    string(REGEX REPLACE "//[^\n]*" "" code "${text}")
    string(REGEX REPLACE "\"([^\"\\\\\n]|\\\\.)*\"" "\"\"" code "${code}")
    string(REGEX REPLACE "/.*" "" folder "${rel}")
    if(NOT rel STREQUAL "core/test_access.h")  # the tests' accessor reaches every layer
        if(DEFINED allowed_${folder})
            check_direction("src/${rel}" "${text}" "${allowed_${folder}}")
        else()
            list(APPEND breaches "src/${rel}: a folder the direction table does not name")
        endif()
    endif()
    if(NOT rel MATCHES "^backend/libusb/")
        if(code MATCHES "#include[ \t]*<libusb\\.h>" OR code MATCHES "(^|[^A-Za-z0-9_])libusb_[a-z_]+[ \t]*\\(")
            list(APPEND breaches "src/${rel}: speaks libusb outside src/backend/libusb/")
        endif()
    endif()
    if(NOT rel MATCHES "^api/" AND code MATCHES "USB_CAM_API[^;{]*USB_CAM_CALL[^;{]*\\)[ \t\n]*{")
        list(APPEND breaches "src/${rel}: defines an export outside src/api/")
    endif()
    if(NOT rel STREQUAL "core/test_access.h" AND NOT rel STREQUAL "core/library.h" AND
       code MATCHES "LibraryTestAccess")
        list(APPEND breaches "src/${rel}: uses the tests' accessor")
    endif()
    if(NOT rel MATCHES "^api/" AND NOT rel STREQUAL "core/test_access.h" AND
       code MATCHES "(^|[^A-Za-z0-9_.>])lib[ \t]*\\(")
        list(APPEND breaches "src/${rel}: reaches the process's library object below src/api/")
    endif()
    if(rel MATCHES "^protocol/")
        string(REGEX MATCHALL "#include[ \t]*\"[^\"]*\"" includes "${text}")
        foreach(inc IN LISTS includes)
            if(NOT inc MATCHES "\"protocol/[^\"]*\"")
                list(APPEND breaches "src/${rel}: the camera's formats use ${inc}")
            endif()
        endforeach()
    endif()
endforeach()

# Every export defined in src/api/ enters through entry() (the macro-made ones too).
file(GLOB api_sources "${ROOT}/src/api/*.cpp")
foreach(path IN LISTS api_sources)
    file(READ "${path}" text)
    string(REGEX MATCHALL "USB_CAM_API[^;{]*USB_CAM_CALL[ \t]+[A-Za-z_0-9]+[^;{]*{" heads "${text}")
    if(heads AND NOT text MATCHES "entry(_void)?\\(")
        get_filename_component(name "${path}" NAME)
        list(APPEND breaches "src/api/${name}: exports that never enter through entry()")
    endif()
endforeach()

# The rig and the tools, above the library's public surface.
list(LENGTH sources n)
foreach(top sim tools/usbcam tools/usbcam-sim)
    file(GLOB_RECURSE rig RELATIVE "${ROOT}" "${ROOT}/${top}/*.cpp" "${ROOT}/${top}/*.h")
    foreach(rel IN LISTS rig)
        file(READ "${ROOT}/${rel}" text)
        check_direction("${rel}" "${text}" "${allowed_${top}}")
        math(EXPR n "${n} + 1")
    endforeach()
endforeach()

if(breaches)
    list(JOIN breaches "\n  " shown)
    message(FATAL_ERROR "layering breached:\n  ${shown}")
endif()
message(STATUS "layering holds over ${n} files")
