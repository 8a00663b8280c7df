# The floor of the end-to-end benchmark: the Plugin service with the least a server on nghttp2
# does to give the plugin's answers (bench/floor_server.cpp). An epoll loop: Linux only.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(floor_server ${PROJECT_SOURCE_DIR}/bench/floor_server.cpp)
  # The plugin's library for the tool-call test, the audit line and the wire primitives.
  target_link_libraries(floor_server PRIVATE corvel_plugin PkgConfig::NGHTTP2)
  target_compile_definitions(floor_server PRIVATE CORVEL_VERSION="${CORVEL_VERSION}")
  # Linked as the plugin is, so that neither pays for calls into shared libraries the other
  # does not.
  if(NOT CORVEL_SANITIZE)
    target_link_options(floor_server PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(CORVEL_STATIC)
    target_link_options(floor_server PRIVATE -static)
  endif()
endif()
