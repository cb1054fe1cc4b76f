# Checks a shipped Windows binary's PDB and hardening flags:
#   cmake -DREADOBJ=llvm-readobj -DPDBUTIL=llvm-pdbutil -DBINARY=usb_cam.dll -DPDB=usb_cam.pdb
#         -DSYMBOL=usb_cam_func_init -DBITS=32|64 -P check_pdb.cmake
# - the binary's debug directory names the PDB by its file name alone (no build path), with the
#   GUID and age the PDB carries: a debugger loads no PDB but the matching one;
# - the PDB's public symbols include SYMBOL;
# - the binary is built for ASLR (DYNAMIC_BASE) and DEP (NX_COMPAT), on 64 bits with HIGH_ENTROPY_VA.
cmake_minimum_required(VERSION 3.16)

foreach(arg READOBJ PDBUTIL BINARY PDB SYMBOL BITS)
    if(NOT DEFINED ${arg})
        message(FATAL_ERROR "check_pdb.cmake: -D${arg}=... is required")
    endif()
endforeach()
set(failures)

execute_process(COMMAND "${READOBJ}" --file-headers --coff-debug-directory "${BINARY}"
    OUTPUT_VARIABLE headers RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READOBJ} ${BINARY} failed: ${err}")
endif()
get_filename_component(pdb_name "${PDB}" NAME)
if(NOT headers MATCHES "PDBFileName: ([^\n]+)")
    list(APPEND failures "names no PDB")
elseif(NOT CMAKE_MATCH_1 STREQUAL pdb_name)
    list(APPEND failures "names its PDB \"${CMAKE_MATCH_1}\", not \"${pdb_name}\"")
endif()
# readobj shows the GUID's 16 bytes in file order; pdbutil the GUID text, whose first three
# groups are little-endian numbers.
set(guid_from_binary "")
if(headers MATCHES "PDBGUID: \\(([0-9A-F ]+)\\)")
    string(REPLACE " " ";" b "${CMAKE_MATCH_1}")
    list(GET b 3 2 1 0 g1)
    list(GET b 5 4 g2)
    list(GET b 7 6 g3)
    list(SUBLIST b 8 2 g4)
    list(SUBLIST b 10 6 g5)
    foreach(part g1 g2 g3 g4 g5)
        string(REPLACE ";" "" ${part} "${${part}}")
    endforeach()
    set(guid_from_binary "${g1}-${g2}-${g3}-${g4}-${g5}")
endif()
set(age_from_binary "")
if(headers MATCHES "PDBAge: ([0-9]+)")
    set(age_from_binary "${CMAKE_MATCH_1}")
endif()
set(flags DYNAMIC_BASE NX_COMPAT)
if(BITS EQUAL 64)
    list(APPEND flags HIGH_ENTROPY_VA)
endif()
foreach(flag IN LISTS flags)
    if(NOT headers MATCHES "IMAGE_DLL_CHARACTERISTICS_${flag}")
        list(APPEND failures "is not built with ${flag}")
    endif()
endforeach()

if(NOT EXISTS "${PDB}")
    list(APPEND failures "has no ${PDB}")
else()
    execute_process(COMMAND "${PDBUTIL}" dump -summary -publics "${PDB}"
        OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        list(APPEND failures "${PDB} does not read: ${err}")
    else()
        if(NOT dump MATCHES "GUID: {([0-9A-F-]+)}" OR NOT CMAKE_MATCH_1 STREQUAL guid_from_binary)
            list(APPEND failures
                "asks for PDB GUID {${guid_from_binary}}, ${pdb_name} has {${CMAKE_MATCH_1}}")
        endif()
        if(NOT dump MATCHES "Age: ([0-9]+)" OR NOT CMAKE_MATCH_1 STREQUAL age_from_binary)
            list(APPEND failures "asks for PDB age ${age_from_binary}, ${pdb_name} has ${CMAKE_MATCH_1}")
        endif()
        if(NOT dump MATCHES "S_PUB32 [^`]*`_?${SYMBOL}[`@]")
            list(APPEND failures "${pdb_name} has no public symbol ${SYMBOL}")
        endif()
    endif()
endif()

if(failures)
    list(JOIN failures "\n  " text)
    message(FATAL_ERROR "${BINARY}:\n  ${text}")
endif()
message(STATUS "${BINARY}: ${pdb_name} {${guid_from_binary}} matches; ${flags}")
