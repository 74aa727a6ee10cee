# Included before project(): sets STRUCT_ARRAY_TRAVERSE_COMPILER_REASON, and CMAKE_CXX_COMPILER
# when nothing else names a compiler.

# The newest clang++ on PATH: plain clang++ first, then versioned ones (clang++-19, clang++-14).
function(find_newest_clangxx out)
    find_program(clangxx NAMES clang++ NO_CACHE)
    if(NOT clangxx)
        string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
        set(found)
        foreach(dir IN LISTS path_dirs)
            file(GLOB versioned "${dir}/clang++-[0-9]*")
            list(APPEND found ${versioned})
        endforeach()
        list(FILTER found INCLUDE REGEX "clang\\+\\+-[0-9.]+$")
        if(found)
            list(SORT found COMPARE NATURAL ORDER DESCENDING)
            list(GET found 0 clangxx)
        endif()
    endif()
    set(${out} "${clangxx}" PARENT_SCOPE)
endfunction()

if(DEFINED CACHE{STRUCT_ARRAY_TRAVERSE_COMPILER_REASON})
    # A configured build directory keeps its compiler: CMake cannot change it in place, so a new
    # CXX would be ignored without a word. Say so and stop instead.
    if(DEFINED ENV{CXX})
        find_program(named_cxx NAMES "$ENV{CXX}" NO_CACHE)
        file(REAL_PATH "${CMAKE_CXX_COMPILER}" cached_real)
        if(named_cxx)
            file(REAL_PATH "${named_cxx}" named_real)
        endif()
        if(NOT named_real STREQUAL cached_real)
            message(FATAL_ERROR
                "struct_array_traverse: ${CMAKE_BINARY_DIR} was configured with "
                "${CMAKE_CXX_COMPILER}; CXX=$ENV{CXX} cannot change the compiler of an existing "
                "build directory. Configure it afresh (cmake --fresh, or cmake --workflow --preset "
                "NAME --fresh) or use another build directory.")
        endif()
    endif()
    if(NOT STRUCT_ARRAY_TRAVERSE_COMPILER_REASON MATCHES "kept from")
        set(STRUCT_ARRAY_TRAVERSE_COMPILER_REASON
            "${STRUCT_ARRAY_TRAVERSE_COMPILER_REASON}, kept from this build directory's cache"
            CACHE INTERNAL "")
    endif()
    return()
endif()

if(DEFINED CMAKE_TOOLCHAIN_FILE OR DEFINED ENV{CMAKE_TOOLCHAIN_FILE})
    set(reason "set by the toolchain file")
elseif(DEFINED CMAKE_CXX_COMPILER)
    set(reason "named by CMAKE_CXX_COMPILER")
elseif(DEFINED ENV{CXX})
    set(reason "named by CXX")
else()
    find_newest_clangxx(clangxx)
    if(clangxx)
        set(CMAKE_CXX_COMPILER "${clangxx}" CACHE FILEPATH "C++ compiler")
        set(reason "no compiler named: clang++ makes the fastest code of this loop")
    else()
        set(reason "no compiler named and no clang++ installed: CMake's default")
    endif()
endif()
set(STRUCT_ARRAY_TRAVERSE_COMPILER_REASON "${reason}" CACHE INTERNAL "")
