# libFuzzer targets of the logging service (OMB_FUZZ=ON, clang): the packet-log
# formatter and the log-socket record walk. The sources are compiled into each
# fuzzer so that they carry the coverage instrumentation.
#   ./build-fuzz/bin/logservice_pktfmt_fuzz services/logservice/fuzz/corpus-pktfmt
#   ./build-fuzz/bin/logservice_logsocket_fuzz services/logservice/fuzz/corpus-logsocket
if(OMB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OMB_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(LS_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
  file(GLOB LS_FUZZ_SERVICE CONFIGURE_DEPENDS ${LS_DIR}/*.cpp)
  list(REMOVE_ITEM LS_FUZZ_SERVICE ${LS_DIR}/main.cpp)

  add_executable(logservice_pktfmt_fuzz ${CMAKE_CURRENT_LIST_DIR}/pktfmt_fuzz.cpp ${LS_DIR}/pktfmt.cpp)
  target_link_libraries(logservice_pktfmt_fuzz PRIVATE qmsg)

  add_executable(logservice_logsocket_fuzz ${CMAKE_CURRENT_LIST_DIR}/logsocket_fuzz.cpp ${LS_FUZZ_SERVICE})
  target_link_libraries(logservice_logsocket_fuzz PRIVATE qmsg)
  if(TARGET kstub)
    target_link_libraries(logservice_logsocket_fuzz PRIVATE kstub)
  endif()

  foreach(t logservice_pktfmt_fuzz logservice_logsocket_fuzz)
    omb_system_target(${t})
    target_compile_options(${t} PRIVATE -fsanitize=fuzzer,address -fno-omit-frame-pointer)
    target_link_options(${t} PRIVATE -fsanitize=fuzzer,address)
  endforeach()
endif()
