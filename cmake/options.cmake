# Compile options shared by every target of the project.
add_compile_options(-Wall -Wextra -Werror)
# The target is 32-bit: files over 2 GiB, statfs64 and 64-bit offsets everywhere.
add_compile_definitions(_FILE_OFFSET_BITS=64 _GNU_SOURCE)

if(HRX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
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

# Adds every source of a directory to a static library. Sources are globbed so
# that a new file per function needs no edit of a shared list.
function(hrx_static_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${ARGN})
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${dir}/include)
endfunction()
