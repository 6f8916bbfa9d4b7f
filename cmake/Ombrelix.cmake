# Shared build rules: every target of the system goes through omb_system_target,
# every GoogleTest executable through omb_test.

# Warnings are errors only when asked (the test command and CI ask): a
# user's build must not stop on a warning that a newer compiler adds.
set(OMB_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(OMB_WERROR)
  list(APPEND OMB_WARNINGS -Werror)
endif()

# The sanitizer build and the fuzz build instrument every library and
# program. System code is built without RTTI, so the vptr check (which needs
# the typeinfo of every polymorphic class) is left out.
if(OMB_SANITIZE OR OMB_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzz build adds libFuzzer's coverage to every library; only the fuzz
# targets link libFuzzer's main (omb_fuzz).
if(OMB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OMB_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Clang links the sanitizer runtimes into programs only, so a shared library
# of an instrumented build has undefined sanitizer symbols until it is loaded.
if((OMB_SANITIZE OR OMB_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(OMB_NO_UNDEFINED "")
else()
  set(OMB_NO_UNDEFINED -Wl,--no-undefined)
endif()

# Adds <dir>/CMakeLists.txt and every <dir>/<sub>/CMakeLists.txt that exists.
function(omb_add_subdirs dir)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB subs LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT subs)
  foreach(s ${subs})
    if(IS_DIRECTORY ${s} AND EXISTS ${s}/CMakeLists.txt)
      add_subdirectory(${s})
    endif()
  endforeach()
endfunction()

# System code: no exceptions, no RTTI, warnings are errors, includes from the
# repository root ("core/string.h", "platform/qmsg/message.h", ...).
function(omb_system_target tgt)
  target_compile_options(${tgt} PRIVATE ${OMB_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_include_directories(${tgt} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# omb_test(<name> SOURCES <files...> [LIBS <libs...>] [NOSANITIZE] [TIMEOUT <s>]
#          [RESOURCE_LOCK <resource>])
# One GoogleTest executable; every TEST becomes a CTest entry named
# "<name>/<Suite>.<Test>". RESOURCE_LOCK names what the tests hold alone (a
# fixed namespace name, a fixed port, the whole machine): no two entries
# holding the same resource run at once. Tests are built without RTTI like the libraries they
# subclass. The sanitizer run takes every test not labelled "nosanitize".
# (Properties passed to gtest_discover_tests must be single values: it flattens
# lists, so the build and source directories also arrive as compile definitions.)
function(omb_test name)
  cmake_parse_arguments(T "NOSANITIZE" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${OMB_WARNINGS} -fno-rtti)
  target_compile_definitions(${name} PRIVATE
    OMB_BUILD_DIR="${CMAKE_BINARY_DIR}" OMB_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(label sanitize)
  if(T_NOSANITIZE)
    set(label nosanitize)
  endif()
  set(lock "")
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}/"
    PROPERTIES LABELS ${label} TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "OMB_BUILD_DIR=${CMAKE_BINARY_DIR}" ${lock})
endfunction()

# Every *_test.cpp in <dir> becomes its own test executable <prefix>_<stem>;
# stems listed after NOSANITIZE stay out of the sanitizer run; LOCKS takes
# <stem>=<resource> pairs (omb_test's RESOURCE_LOCK).
function(omb_tests_in dir prefix)
  cmake_parse_arguments(T "" "" "LIBS;LABELS;NOSANITIZE;LOCKS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(nosan "")
    if(stem IN_LIST T_NOSANITIZE)
      set(nosan NOSANITIZE)
    endif()
    set(lock "")
    foreach(l ${T_LOCKS})
      if(l MATCHES "^${stem}=(.+)$")
        set(lock RESOURCE_LOCK ${CMAKE_MATCH_1})
      endif()
    endforeach()
    omb_test(${prefix}_${stem} SOURCES ${t} LIBS ${T_LIBS} ${nosan} ${lock})
  endforeach()
endfunction()

# omb_fuzz(<name> SOURCES <files...> [LIBS <libs...>])
# One libFuzzer target (fuzz build only); the libraries it links are
# instrumented like it.
function(omb_fuzz name)
  if(NOT OMB_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  omb_system_target(${name})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
