# libFuzzer targets of the TLS engine (OMB_FUZZ=ON, clang). The engine
# sources are compiled into each fuzzer so that they carry the coverage
# instrumentation.
#   ./build-fuzz/bin/kestrad_record_fuzz services/kestrad/fuzz/corpus-record
if(OMB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OMB_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(KD_DIR ${CMAKE_CURRENT_LIST_DIR}/..)
  add_executable(kestrad_record_fuzz ${CMAKE_CURRENT_LIST_DIR}/record_fuzz.cpp
    ${KD_DIR}/tls.cpp ${KD_DIR}/key-mtrl.cpp ${KD_DIR}/tls-cbc-hmac-cipher.cpp
    ${KD_DIR}/tls-gcm-cipher.cpp ${KD_DIR}/suites.cpp)
  target_link_libraries(kestrad_record_fuzz PRIVATE qcrypt qcore)
  omb_system_target(kestrad_record_fuzz)
  target_compile_options(kestrad_record_fuzz PRIVATE -fsanitize=fuzzer,address -fno-omit-frame-pointer)
  target_link_options(kestrad_record_fuzz PRIVATE -fsanitize=fuzzer,address)
endif()

# Handshake parsers, server and client side (the whole engine, instrumented).
#   ./build-fuzz/bin/kestrad_hs_server_fuzz services/kestrad/fuzz/corpus-hs-server
if(OMB_FUZZ)
  foreach(side server client)
    add_executable(kestrad_hs_${side}_fuzz ${CMAKE_CURRENT_LIST_DIR}/handshake_${side}_fuzz.cpp ${QTLS_SOURCES})
    target_link_libraries(kestrad_hs_${side}_fuzz PRIVATE qmsg qcrypt qcore)
    omb_system_target(kestrad_hs_${side}_fuzz)
    target_compile_options(kestrad_hs_${side}_fuzz PRIVATE -fsanitize=fuzzer,address -fno-omit-frame-pointer)
    target_link_options(kestrad_hs_${side}_fuzz PRIVATE -fsanitize=fuzzer,address)
  endforeach()
endif()
