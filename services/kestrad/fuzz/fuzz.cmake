# libFuzzer targets of the TLS engine (fuzz build only): the record layer,
# both sides of the TLS handshake and both sides of DTLS.
#   ./build-fuzz/bin/kestrad_record_fuzz services/kestrad/fuzz/corpus-record
foreach(t record hs_server hs_client dtls_server dtls_client)
  string(REPLACE "hs_" "handshake_" src ${t})
  omb_fuzz(kestrad_${t}_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/${src}_fuzz.cpp LIBS qtls qmsg)
endforeach()
