# Compares a DLL's export table with the list it must export, and fails on any difference:
#   cmake -DOBJDUMP=i686-w64-mingw32-objdump -DDLL=usb_cam.dll -DEXPECTED=usb_cam.exports
#         -P check_exports.cmake
# EXPECTED holds the plain names, one a line, each optionally followed by its ordinal (generated
# from include/usb_cam.h and cmake/usb_cam.ordinals). Every name in the DLL's [Ordinal/Name
# Pointer] Table must be in it and every name in it in the table: a missing export, an extra
# one, a decorated duplicate (`name@N`) and an export under another ordinal all fail.
cmake_minimum_required(VERSION 3.16)

foreach(arg OBJDUMP DLL EXPECTED)
    if(NOT DEFINED ${arg})
        message(FATAL_ERROR "check_exports.cmake: -D${arg}=... is required")
    endif()
endforeach()

file(STRINGS "${EXPECTED}" lines REGEX "^[A-Za-z_]")
if(NOT lines)
    message(FATAL_ERROR "${EXPECTED}: no names")
endif()
set(expected)
foreach(line IN LISTS lines)
    string(REGEX MATCH "^[^ \t]+" name "${line}")
    list(APPEND expected "${name}")
    if(line MATCHES "[ \t]([0-9]+)[ \t]*$")
        set(ordinal_of_${name} ${CMAKE_MATCH_1})
    endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}"
    OUTPUT_VARIABLE dump ERROR_VARIABLE dump_err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc}): ${dump_err}")
endif()
# The names are the lines `[ n] name` from the table's heading to the next empty line.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
    message(FATAL_ERROR "${DLL} has no export name table")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
string(FIND "${table}" "\n\n" end)
if(end GREATER 0)
    string(SUBSTRING "${table}" 0 ${end} table)
endif()
# `[ n]` is the export's index in the address table: its ordinal less the ordinal base.
if(NOT dump MATCHES "Ordinal Base ([0-9]+)")
    message(FATAL_ERROR "${DLL}: no ordinal base in the export table")
endif()
set(base ${CMAKE_MATCH_1})
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^ \t\n]+" rows "${table}")
set(actual)
foreach(row IN LISTS rows)
    string(REGEX MATCH "^\\[ *([0-9]+)\\] (.*)$" _ "${row}")
    set(name "${CMAKE_MATCH_2}")
    math(EXPR ordinal "${CMAKE_MATCH_1} + ${base}")
    list(APPEND actual "${name}")
    set(actual_ordinal_of_${name} ${ordinal})
endforeach()

set(failures)
foreach(name IN LISTS expected)
    if(NOT name IN_LIST actual)
        list(APPEND failures "missing export: ${name}")
    endif()
endforeach()
foreach(name IN LISTS actual)
    if(name MATCHES "@")
        list(APPEND failures "decorated export: ${name}")
    elseif(NOT name IN_LIST expected)
        list(APPEND failures "extra export: ${name}")
    elseif(DEFINED ordinal_of_${name}
           AND NOT actual_ordinal_of_${name} EQUAL ordinal_of_${name})
        list(APPEND failures
            "${name} has ordinal ${actual_ordinal_of_${name}}, not ${ordinal_of_${name}}")
    endif()
endforeach()
list(LENGTH expected n_expected)
list(LENGTH actual n_actual)
if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "${DLL}: ${n_actual} exports, ${n_expected} expected from ${EXPECTED}\n"
        "  ${text}")
endif()
message(STATUS "${DLL}: its ${n_actual} exports are the ${n_expected} names of ${EXPECTED}")
