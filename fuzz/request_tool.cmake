# The sources under test are compiled into the target itself, so that they carry the fuzzer's
# coverage and sanitizer instrumentation.
corvel_add_fuzzer(request_tool_fuzz
  ${PROJECT_SOURCE_DIR}/fuzz/request_tool_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/cmd/corvel-mcpd-plugin/request_tool.cpp
  ${PROJECT_SOURCE_DIR}/cmd/corvel-mcpd-plugin/audit_event.cpp
  ${PROJECT_SOURCE_DIR}/base/request_target.cpp
  ${PROJECT_SOURCE_DIR}/base/json_string.cpp
  ${PROJECT_SOURCE_DIR}/base/utf8.cpp)
target_include_directories(request_tool_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
