corvel_add_fuzzer(rpc_connection_fuzz ${CMAKE_CURRENT_LIST_DIR}/rpc_connection_fuzz.cpp LIBS corvel_rpc)
