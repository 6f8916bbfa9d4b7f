# libFuzzer targets of the logging service (fuzz build only): the packet-log
# formatter, the log socket through rules and actions, and kernel-log
# datagrams.
#   ./build-fuzz/bin/logservice_pktfmt_fuzz services/logservice/fuzz/corpus-pktfmt
foreach(t pktfmt logsocket kmsg)
  omb_fuzz(logservice_${t}_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_fuzz.cpp LIBS logservice_core)
endforeach()
