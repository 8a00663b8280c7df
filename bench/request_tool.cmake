add_executable(request_tool_bench ${PROJECT_SOURCE_DIR}/bench/request_tool_bench.cpp)
target_link_libraries(request_tool_bench PRIVATE corvel_plugin benchmark::benchmark_main)
