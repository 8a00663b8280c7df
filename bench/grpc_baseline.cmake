# The baseline for the end-to-end benchmark: the Plugin service on the official gRPC C++ library,
# plus the protobuf-generated codec as a yardstick for the codec benchmark. Both are built only
# when gRPC C++ and its code generators are installed, so the preset configures without them.
find_package(gRPC CONFIG QUIET)
find_package(Protobuf QUIET)
find_program(CORVEL_PROTOC protoc)
find_program(CORVEL_GRPC_CPP_PLUGIN grpc_cpp_plugin)
set(corvel_grpc_libs "")
if(TARGET gRPC::grpc++ AND TARGET protobuf::libprotobuf)
  set(corvel_grpc_libs gRPC::grpc++ protobuf::libprotobuf)
else()
  pkg_check_modules(CORVEL_GRPCPP QUIET IMPORTED_TARGET grpc++ protobuf)
  if(CORVEL_GRPCPP_FOUND)
    set(corvel_grpc_libs PkgConfig::CORVEL_GRPCPP)
  endif()
endif()

if(NOT corvel_grpc_libs OR NOT CORVEL_PROTOC OR NOT CORVEL_GRPC_CPP_PLUGIN)
  message(STATUS "gRPC C++ (libgrpc++-dev, protobuf-compiler-grpc) not found: no baseline server")
  return()
endif()

set(corvel_proto_out ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(corvel_proto_sources ${corvel_proto_out}/plugin.pb.cc ${corvel_proto_out}/plugin.grpc.pb.cc)
add_custom_command(
  OUTPUT ${corvel_proto_sources} ${corvel_proto_out}/plugin.pb.h
         ${corvel_proto_out}/plugin.grpc.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${corvel_proto_out}
  COMMAND ${CORVEL_PROTOC} -I ${PROJECT_SOURCE_DIR}/protocol --cpp_out=${corvel_proto_out}
          --grpc_out=${corvel_proto_out} --plugin=protoc-gen-grpc=${CORVEL_GRPC_CPP_PLUGIN}
          ${PROJECT_SOURCE_DIR}/protocol/plugin.proto
  DEPENDS ${PROJECT_SOURCE_DIR}/protocol/plugin.proto
  COMMENT "Generating the baseline's protobuf and gRPC code")

add_library(bench_plugin_proto STATIC ${corvel_proto_sources})
target_include_directories(bench_plugin_proto SYSTEM PUBLIC ${corvel_proto_out})
target_link_libraries(bench_plugin_proto PUBLIC ${corvel_grpc_libs})
# Generated code is not ours to keep warning-free.
target_compile_options(bench_plugin_proto PRIVATE -w)

add_executable(grpc_baseline_server ${PROJECT_SOURCE_DIR}/bench/grpc_baseline_server.cpp)
target_link_libraries(grpc_baseline_server PRIVATE bench_plugin_proto corvel_plugin)

add_executable(protobuf_codec_bench ${PROJECT_SOURCE_DIR}/bench/protobuf_codec_bench.cpp)
target_include_directories(protobuf_codec_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(protobuf_codec_bench PRIVATE bench_plugin_proto benchmark::benchmark_main)
