add_executable(text_checks_bench ${PROJECT_SOURCE_DIR}/bench/text_checks_bench.cpp)
target_link_libraries(text_checks_bench PRIVATE corvel_base corvel_rpc_grpc benchmark::benchmark_main)
