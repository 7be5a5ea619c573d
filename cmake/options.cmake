# Compile options shared by every target of the project.
add_compile_options(-Wall -Wextra -Werror)
# The target is 32-bit: files over 2 GiB, statfs64 and 64-bit offsets everywhere.
add_compile_definitions(_FILE_OFFSET_BITS=64 _GNU_SOURCE)

if(HRX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds every source of a directory to a static library. Sources are globbed so
# that a new file per function needs no edit of a shared list.
function(hrx_static_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${ARGN})
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${dir}/include)
endfunction()
