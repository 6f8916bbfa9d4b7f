# Shared build rules: every target of the system goes through omb_system_target,
# every GoogleTest executable through omb_test.

set(OMB_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

if(OMB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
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

# omb_test(<name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>])
# One GoogleTest executable; every TEST becomes a CTest entry.
function(omb_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${OMB_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "OMB_BUILD_DIR=${CMAKE_BINARY_DIR};OMB_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# Every *_test.cpp in <dir> becomes its own test executable <prefix>_<stem>.
function(omb_tests_in dir prefix)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    omb_test(${prefix}_${stem} SOURCES ${t} LIBS ${T_LIBS} LABELS ${T_LABELS})
  endforeach()
endfunction()
