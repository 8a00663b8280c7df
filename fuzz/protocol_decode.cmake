corvel_add_fuzzer(protocol_decode_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/protocol_decode_fuzz.cpp
                  LIBS corvel_protocol)
# The libraries are defined outside this folder, so its directory-wide flags miss them; without
# coverage and sanitizers in the codec itself the fuzzer would be blind to the code under test.
foreach(library corvel_protocol corvel_base)
  target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
endforeach()
