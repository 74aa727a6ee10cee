# Included before project(): decides the compiler where nothing else names one, and remembers
# why. struct_array_traverse_report_choice(), called once the options are read, says so.
#
# What decides, first match wins:
#   1. a toolchain file that names a C++ compiler;
#   2. CMAKE_CXX_COMPILER given on this command line (-D, or a preset's cacheVariables);
#   3. in a configured build directory, the compiler of its cache;
#   4. CXX;
#   5. the distribution's clang++ (plain `clang++` on PATH), since clang made faster code of this
#      loop than g++ on every machine measured; no version of it is preferred, as no version rule
#      picks the fastest everywhere (bench/compare-builds --compilers measures them);
#   6. CMake's own search (c++, g++, ...).

set(STRUCT_ARRAY_TRAVERSE_DEFAULT_PICK
    "the distribution's clang++, since clang made faster code of this loop than g++ on every machine measured")

# Entries given on the command line carry CMake's help text for them; each configure ends by
# giving the entries it tracks this help text back, so a mismatch means "given this time".
set(STRUCT_ARRAY_TRAVERSE_KEPT_HELP_CMAKE_CXX_COMPILER "C++ compiler of this build directory")
set(STRUCT_ARRAY_TRAVERSE_KEPT_HELP_STRUCT_ARRAY_TRAVERSE_NATIVE
    "Generate code for the building machine (-march=native)")
set(STRUCT_ARRAY_TRAVERSE_KEPT_HELP_CMAKE_BUILD_TYPE "Build type")

function(struct_array_traverse_given_now var out)
    get_property(help CACHE ${var} PROPERTY HELPSTRING)
    if(DEFINED CACHE{${var}} AND NOT help STREQUAL "${STRUCT_ARRAY_TRAVERSE_KEPT_HELP_${var}}")
        set(${out} TRUE PARENT_SCOPE)
    else()
        set(${out} FALSE PARENT_SCOPE)
    endif()
endfunction()

# The compiler the toolchain file names, found where CMake looks for it (the build directory,
# then as given), in `out`, and in `out`_FILE the file. An empty CMAKE_TOOLCHAIN_FILE is no
# toolchain file, as it is to CMake.
function(struct_array_traverse_toolchain_compiler out)
    set(${out} "" PARENT_SCOPE)
    set(file "$CACHE{CMAKE_TOOLCHAIN_FILE}")
    if(NOT DEFINED CACHE{CMAKE_TOOLCHAIN_FILE})
        set(file "$ENV{CMAKE_TOOLCHAIN_FILE}")
    endif()
    set(${out}_FILE "${file}" PARENT_SCOPE)
    if(file STREQUAL "")
        return()
    endif()
    set(cached "$CACHE{CMAKE_CXX_COMPILER}")
    set(CMAKE_CXX_COMPILER "")
    include("${CMAKE_BINARY_DIR}/${file}" OPTIONAL RESULT_VARIABLE included)
    if(NOT included)
        include("${file}" OPTIONAL)
    endif()
    if(NOT CMAKE_CXX_COMPILER STREQUAL "")
        set(${out} "${CMAKE_CXX_COMPILER}" PARENT_SCOPE)
    elseif(NOT "$CACHE{CMAKE_CXX_COMPILER}" STREQUAL "${cached}")
        set(${out} "$CACHE{CMAKE_CXX_COMPILER}" PARENT_SCOPE)
    endif()
endfunction()

# The file a compiler's name or path comes to, for comparing two namings of one compiler.
function(struct_array_traverse_real_compiler name out)
    separate_arguments(words UNIX_COMMAND "${name}")
    list(GET words 0 program)
    if(NOT IS_ABSOLUTE "${program}")
        find_program(found NAMES "${program}" NO_CACHE)
        set(program "${found}")
    endif()
    if(program AND EXISTS "${program}")
        file(REAL_PATH "${program}" program)
    endif()
    set(${out} "${program}" PARENT_SCOPE)
endfunction()

foreach(var IN ITEMS CMAKE_CXX_COMPILER STRUCT_ARRAY_TRAVERSE_NATIVE CMAKE_BUILD_TYPE)
    struct_array_traverse_given_now(${var} STRUCT_ARRAY_TRAVERSE_GIVEN_NOW_${var})
endforeach()
# A directory configured before the origin was kept holds the reason instead, and CMake's own
# help text on CMAKE_CXX_COMPILER: only its command-line one means "given this time".
if(NOT DEFINED CACHE{STRUCT_ARRAY_TRAVERSE_COMPILER_ORIGIN}
   AND DEFINED CACHE{STRUCT_ARRAY_TRAVERSE_COMPILER_REASON})
    string(REGEX REPLACE ", kept from this build directory's cache$" "" origin
           "$CACHE{STRUCT_ARRAY_TRAVERSE_COMPILER_REASON}")
    string(REGEX REPLACE "^no compiler named: .*" "no compiler named: ${STRUCT_ARRAY_TRAVERSE_DEFAULT_PICK}"
           origin "${origin}")
    set(STRUCT_ARRAY_TRAVERSE_COMPILER_ORIGIN "${origin}" CACHE INTERNAL "")
    unset(STRUCT_ARRAY_TRAVERSE_COMPILER_REASON CACHE)
    get_property(help CACHE CMAKE_CXX_COMPILER PROPERTY HELPSTRING)
    if(NOT help MATCHES "^No help, variable specified on the command line")
        set(STRUCT_ARRAY_TRAVERSE_GIVEN_NOW_CMAKE_CXX_COMPILER FALSE)
    endif()
    unset(help)
endif()
set(STRUCT_ARRAY_TRAVERSE_CONFIGURED FALSE)
if(DEFINED CACHE{STRUCT_ARRAY_TRAVERSE_COMPILER_ORIGIN})
    set(STRUCT_ARRAY_TRAVERSE_CONFIGURED TRUE)
endif()
struct_array_traverse_toolchain_compiler(toolchain_cxx)
set(kept FALSE)

if(NOT toolchain_cxx STREQUAL "")
    set(origin "set by the toolchain file")
elseif(STRUCT_ARRAY_TRAVERSE_GIVEN_NOW_CMAKE_CXX_COMPILER
       AND NOT "$CACHE{CMAKE_CXX_COMPILER}" STREQUAL "")
    set(origin "named by CMAKE_CXX_COMPILER")
elseif(STRUCT_ARRAY_TRAVERSE_CONFIGURED)
    set(origin "${STRUCT_ARRAY_TRAVERSE_COMPILER_ORIGIN}")
    set(kept TRUE)
    # CMake keeps the cache's compiler and ignores CXX. Where CXX is what would decide it (the
    # cache's compiler came from CXX or from no one), a different one would be ignored without a
    # word: stop instead. A compiler named by CMAKE_CXX_COMPILER or a toolchain file stays, as
    # it would with the same arguments in a new directory.
    if(origin MATCHES "^(named by CXX|no compiler named)" AND NOT "$ENV{CXX}" STREQUAL "")
        struct_array_traverse_real_compiler("$ENV{CXX}" named_real)
        struct_array_traverse_real_compiler("$CACHE{CMAKE_CXX_COMPILER}" cached_real)
        if(NOT named_real STREQUAL cached_real)
            message(FATAL_ERROR
                "struct_array_traverse: ${CMAKE_BINARY_DIR} was configured with "
                "$CACHE{CMAKE_CXX_COMPILER}; CXX=$ENV{CXX} cannot change the compiler of an "
                "existing build directory. Configure it afresh (cmake --fresh, or cmake "
                "--workflow --preset NAME --fresh) or use another build directory.")
        endif()
    endif()
elseif(NOT "$ENV{CXX}" STREQUAL "")
    set(origin "named by CXX")
else()
    find_program(clangxx NAMES clang++ NO_CACHE)
    if(clangxx)
        set(CMAKE_CXX_COMPILER "${clangxx}" CACHE FILEPATH
            "${STRUCT_ARRAY_TRAVERSE_KEPT_HELP_CMAKE_CXX_COMPILER}")
        set(origin "no compiler named: ${STRUCT_ARRAY_TRAVERSE_DEFAULT_PICK}")
    else()
        set(origin "no compiler named and no clang++ on PATH: CMake's default")
    endif()
    if(NOT toolchain_cxx_FILE STREQUAL "")
        string(REPLACE "no compiler named" "no compiler named (the toolchain file names none)"
               origin "${origin}")
    endif()
endif()
set(STRUCT_ARRAY_TRAVERSE_COMPILER_ORIGIN "${origin}" CACHE INTERNAL "")
set(STRUCT_ARRAY_TRAVERSE_COMPILER_REASON "${origin}")
if(kept)
    string(APPEND STRUCT_ARRAY_TRAVERSE_COMPILER_REASON ", kept from this build directory's cache")
endif()
unset(origin)
unset(kept)
unset(toolchain_cxx)
unset(toolchain_cxx_FILE)

# After project() and the options. CMake re-runs configure from an empty cache when
# CMAKE_CXX_COMPILER names another compiler than the cache's; this pass still holds the old one,
# so it says nothing and `out` is TRUE for the caller to stop.
function(struct_array_traverse_report_choice out)
    get_property(changed GLOBAL PROPERTY __CMAKE_DELETE_CACHE_CHANGE_VARS_)
    if(changed)
        set(${out} TRUE PARENT_SCOPE)
        return()
    endif()
    set(${out} FALSE PARENT_SCOPE)
    message(STATUS "struct_array_traverse: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} "
                   "(${CMAKE_CXX_COMPILER}), ${STRUCT_ARRAY_TRAVERSE_COMPILER_REASON}; "
                   "${CMAKE_BUILD_TYPE} ${STRUCT_ARRAY_TRAVERSE_CODEGEN}")
    if(STRUCT_ARRAY_TRAVERSE_COMPILER_REASON MATCHES "^no compiler named")
        message(STATUS "struct_array_traverse: the fastest compiler on this machine is found by "
                       "measuring: bench/compare-builds --compilers ranks every installed one, "
                       "--pick writes the fastest preset, then cmake --workflow --preset fastest")
    endif()
    # A setting given once stays in the cache for every later configure of this directory.
    set(defaults STRUCT_ARRAY_TRAVERSE_NATIVE=ON CMAKE_BUILD_TYPE=Release)
    foreach(default IN LISTS defaults)
        string(REGEX MATCH "^([^=]+)=(.*)$" _ "${default}")
        set(var ${CMAKE_MATCH_1})
        set(value ${CMAKE_MATCH_2})
        if(NOT DEFINED CACHE{${var}})
            continue()  # no CMAKE_BUILD_TYPE with a multi-config generator
        endif()
        if(STRUCT_ARRAY_TRAVERSE_CONFIGURED AND NOT STRUCT_ARRAY_TRAVERSE_GIVEN_NOW_${var}
           AND NOT "$CACHE{${var}}" STREQUAL "${value}")
            set(portable "")
            if(var STREQUAL "STRUCT_ARRAY_TRAVERSE_NATIVE")
                string(CONCAT portable " The portable binary has its own preset: cmake "
                       "--workflow --preset portable builds build/portable/struct_array_traverse.")
            endif()
            message(WARNING "struct_array_traverse: this build directory keeps ${var}=$CACHE{${var}} "
                            "from an earlier configure, not the default ${value}: "
                            "-D${var}=${value} or --fresh restores the default.${portable}")
        endif()
        set_property(CACHE ${var} PROPERTY HELPSTRING "${STRUCT_ARRAY_TRAVERSE_KEPT_HELP_${var}}")
    endforeach()
    if(DEFINED CACHE{CMAKE_CXX_COMPILER})  # not where a toolchain file sets it
        set_property(CACHE CMAKE_CXX_COMPILER PROPERTY HELPSTRING
                     "${STRUCT_ARRAY_TRAVERSE_KEPT_HELP_CMAKE_CXX_COMPILER}")
    endif()
endfunction()
