# TOVREL_SANITIZE: sanitizers for every target of the build, as a list
# ("address;undefined", or "thread"). The plug-in module is dlopen'ed by the
# tests, so it is built with the same flags as the executables that load it.
set(TOVREL_SANITIZE "" CACHE STRING
    "Sanitizers for every target: address;undefined, or thread")

if(TOVREL_SANITIZE)
  if(MSVC)
    message(FATAL_ERROR "TOVREL_SANITIZE needs GCC or Clang")
  endif()
  list(JOIN TOVREL_SANITIZE "," tovrel_sanitizers)
  set(tovrel_sanitize_flags -fsanitize=${tovrel_sanitizers})
  # GCC leaves float-to-integer overflow out of "undefined"; the resampler
  # turns coordinates into indices, so it matters here.
  if("undefined" IN_LIST TOVREL_SANITIZE)
    list(APPEND tovrel_sanitize_flags -fsanitize=float-cast-overflow)
  endif()
  add_compile_options(${tovrel_sanitize_flags} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(${tovrel_sanitize_flags})
endif()

# Whether a module may be linked with --no-undefined. GCC links the shared
# sanitizer runtimes into the module; Clang leaves the runtime symbols to the
# executable that loads it, and so do the fuzzer builds.
if((TOVREL_SANITIZE AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU") OR
   TOVREL_BUILD_FUZZERS)
  set(TOVREL_MODULE_NO_UNDEFINED OFF)
else()
  set(TOVREL_MODULE_NO_UNDEFINED ON)
endif()
