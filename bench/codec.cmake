add_executable(codec_bench ${PROJECT_SOURCE_DIR}/bench/codec_bench.cpp)
target_link_libraries(codec_bench PRIVATE corvel_plugin benchmark::benchmark_main)
