pw_bench(bench_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_bench.cpp LIBS pw_app)
