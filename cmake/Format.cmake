# `format` rewrites every C++ file with clang-format; the `format_check`
# test fails when a file has drifted from .clang-format.
find_program(TOVREL_CLANG_FORMAT NAMES clang-format clang-format-14)
if(NOT TOVREL_CLANG_FORMAT)
  return()
endif()
file(GLOB_RECURSE TOVREL_FORMATTED_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h
     ${PROJECT_SOURCE_DIR}/host/*.cpp ${PROJECT_SOURCE_DIR}/host/*.h
     ${PROJECT_SOURCE_DIR}/tools/*.cpp ${PROJECT_SOURCE_DIR}/tools/*.h
     ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
     ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
add_custom_target(format
  COMMAND ${TOVREL_CLANG_FORMAT} -i ${TOVREL_FORMATTED_SOURCES}
  COMMENT "Formatting the C++ sources")
if(TOVREL_BUILD_TESTS)
  add_test(NAME format_check
           COMMAND ${TOVREL_CLANG_FORMAT} --dry-run --Werror
                   ${TOVREL_FORMATTED_SOURCES})
endif()
