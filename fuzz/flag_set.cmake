corvel_add_fuzzer(flag_set_fuzz flag_set_fuzz.cpp LIBS corvel_base)
