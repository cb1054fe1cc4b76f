# Checks the library's layering (docs/architecture.md) on its sources, and fails on a breach:
#   cmake -DSRC_DIR=src -P check_layers.cmake
# - libusb (its header or any libusb_ call) appears only in src/backend/libusb/;
# - exports are defined only in src/api/, where each enters through entry();
# - the library's own code never reaches for the tests' accessor;
# - the process's library object (lib()) is reached only in src/api/ (and by the tests' accessor):
#   every layer below takes the object it is given as a Library&;
# - the camera's formats (src/protocol/) include nothing but the standard library and each other.
cmake_minimum_required(VERSION 3.16)

if(NOT DEFINED SRC_DIR)
    message(FATAL_ERROR "check_layers.cmake: -DSRC_DIR=... is required")
endif()

get_filename_component(SRC_DIR "${SRC_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${SRC_DIR}" "${SRC_DIR}/*.cpp" "${SRC_DIR}/*.h")
set(breaches)
foreach(rel IN LISTS sources)
    file(READ "${SRC_DIR}/${rel}" text)
    # Comments and log texts may name libusb; code may not.
    string(REGEX REPLACE "//[^\n]*" "" code "${text}")
    string(REGEX REPLACE "\"([^\"\\\\\n]|\\\\.)*\"" "\"\"" code "${code}")
    if(NOT rel MATCHES "^backend/libusb/")
        if(code MATCHES "#include[ \t]*<libusb\\.h>" OR code MATCHES "(^|[^A-Za-z0-9_])libusb_[a-z_]+[ \t]*\\(")
            list(APPEND breaches "${rel}: speaks libusb outside src/backend/libusb/")
        endif()
    endif()
    if(NOT rel MATCHES "^api/" AND code MATCHES "USB_CAM_API[^;{]*USB_CAM_CALL[^;{]*\\)[ \t\n]*{")
        list(APPEND breaches "${rel}: defines an export outside src/api/")
    endif()
    if(NOT rel STREQUAL "core/test_access.h" AND NOT rel STREQUAL "core/library.h" AND
       code MATCHES "LibraryTestAccess")
        list(APPEND breaches "${rel}: uses the tests' accessor")
    endif()
    if(NOT rel MATCHES "^api/" AND NOT rel STREQUAL "core/test_access.h" AND
       code MATCHES "(^|[^A-Za-z0-9_.>])lib[ \t]*\\(")
        list(APPEND breaches "${rel}: reaches the process's library object below src/api/")
    endif()
    if(rel MATCHES "^protocol/")
        string(REGEX MATCHALL "#include[ \t]*\"[^\"]*\"" includes "${text}")
        foreach(inc IN LISTS includes)
            if(NOT inc MATCHES "\"protocol/[^\"]*\"")
                list(APPEND breaches "${rel}: the camera's formats use ${inc}")
            endif()
        endforeach()
    endif()
endforeach()

# Every export defined in src/api/ enters through entry() (the macro-made ones too).
file(GLOB api_sources "${SRC_DIR}/api/*.cpp")
foreach(path IN LISTS api_sources)
    file(READ "${path}" text)
    string(REGEX MATCHALL "USB_CAM_API[^;{]*USB_CAM_CALL[ \t]+[A-Za-z_0-9]+[^;{]*{" heads "${text}")
    if(heads AND NOT text MATCHES "entry(_void)?\\(")
        get_filename_component(name "${path}" NAME)
        list(APPEND breaches "api/${name}: exports that never enter through entry()")
    endif()
endforeach()

if(breaches)
    list(JOIN breaches "\n  " shown)
    message(FATAL_ERROR "layering breached:\n  ${shown}")
endif()
list(LENGTH sources n)
message(STATUS "layering holds over ${n} files")
