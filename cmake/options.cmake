# Compile options shared by every target of the project.
add_compile_options(-Wall -Wextra -Werror)
# The target is 32-bit: files over 2 GiB, statfs64 and 64-bit offsets everywhere.
add_compile_definitions(_FILE_OFFSET_BITS=64 _GNU_SOURCE)

if(HRX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Line tables only: all a sanitizer's report needs for file and line.
  # Full debug information, which the native build has, costs this build's
  # compiler most of its time on the large test sources (tracking every
  # variable's location through the optimiser). The optimisation level stays
  # the native build's: the warnings that -Werror turns into errors depend
  # on it. This comes after the build type's -g and so wins.
  add_compile_options(-g1)
endif()

# The fuzzing build (clang only): everything is instrumented for coverage and
# checked by AddressSanitizer and UndefinedBehaviorSanitizer; the fuzz targets
# add libFuzzer's driver at link time (tests/fuzz).
if(HRX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HRX_FUZZ needs clang (e.g. CXX=clang++-14 CC=clang-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/uninstrumented.cmake)

# Adds every source of a directory to a static library. Sources are globbed so
# that a new file per function needs no edit of a shared list.
function(hrx_static_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${ARGN})
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${dir}/include)
endfunction()

# How the core library starts child processes. The spawn route (posix_spawn)
# needs a working directory step and a new session among posix_spawn's steps
# (glibc 2.29 and 2.26); where the C library lacks either, as on the oldest
# appliances' glibc 2.23, every child is forked. HRX_FORCE_FORK_ROUTE builds
# the fork route alone on any C library, so that the route of those
# appliances is built and tested here too.
option(HRX_FORCE_FORK_ROUTE "Start every child process with fork, never posix_spawn" OFF)
set(HRX_SPAWN_ROUTE OFF)
if(NOT HRX_FORCE_FORK_ROUTE)
  include(CheckCXXSymbolExists)
  check_cxx_symbol_exists(posix_spawn_file_actions_addchdir_np spawn.h HRX_HAVE_SPAWN_ADDCHDIR)
  check_cxx_symbol_exists(POSIX_SPAWN_SETSID spawn.h HRX_HAVE_SPAWN_SETSID)
  if(HRX_HAVE_SPAWN_ADDCHDIR AND HRX_HAVE_SPAWN_SETSID)
    set(HRX_SPAWN_ROUTE ON)
  endif()
endif()
if(HRX_SPAWN_ROUTE)
  message(STATUS "Child processes: posix_spawn where the flags allow, else fork")
else()
  message(STATUS "Child processes: fork only")
endif()
