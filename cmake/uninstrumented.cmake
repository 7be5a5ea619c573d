# A library preloaded into programs that are not instrumented (the shell, dd,
# cp) must not be built with the sanitizers: their runtime cannot start in a
# process whose main program did not link it, and the child crashes before
# it runs a line of its own.
function(hrx_uninstrumented target)
  foreach(_prop COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(_opts ${target} ${_prop})
    if(_opts)
      list(FILTER _opts EXCLUDE REGEX "sanitize")
      set_target_properties(${target} PROPERTIES ${_prop} "${_opts}")
    endif()
  endforeach()
endfunction()
