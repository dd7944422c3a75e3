# Project-wide compile flags: warnings, sanitizers, fuzzing instrumentation.
add_compile_options(-Wall -Wextra -Wpedantic)
if(VARMO_WERROR)
  add_compile_options(-Werror)
endif()

if(VARMO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VARMO_FUZZ)
  # Undefined behaviour stops the run as a crash does, so libFuzzer keeps the input.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every module's sources are gathered by glob so that adding a file touches no list.
function(varmo_glob_sources out_var)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${ARGN})
  set(${out_var} ${_files} PARENT_SCOPE)
endfunction()

# A module's GoogleTest binary: every *.cpp under the given folder.
function(varmo_add_test_binary name dir)
  varmo_glob_sources(_srcs ${dir}/*.cpp)
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} varmo_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VARMO_SHARED_FIXTURES="${PROJECT_SOURCE_DIR}/../shared/fixtures"
    VARMO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "LC_ALL=C.UTF-8;TZ=UTC")
endfunction()
