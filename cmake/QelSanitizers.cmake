# Applies QEL_SANITIZE (for example "address,undefined" or "thread") to every
# target of the build, including tests and tools.
if(QEL_SANITIZE)
  if(QEL_SANITIZE MATCHES "thread" AND QEL_SANITIZE MATCHES "address")
    message(FATAL_ERROR "QEL_SANITIZE: thread cannot be combined with address")
  endif()
  add_compile_options(-fsanitize=${QEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # What the sanitizers' own guides advise (-O1), with line tables only for
  # their reports (-g1): the instrumented build then takes half the time, and
  # a report still names every file and line.
  add_compile_options(-O1 -g1)
  add_link_options(-fsanitize=${QEL_SANITIZE})
  # GCC's uninitialised-use analysis misfires on sanitizer-instrumented
  # libstdc++ <regex> (pulled in by cxxopts), and its buffer-size analysis on
  # an instrumented std::vector::resize that shrinks at -O1; -Werror would
  # turn either into an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized -Wno-stringop-overflow)
  endif()
  message(STATUS "Sanitizers: ${QEL_SANITIZE}")
endif()
