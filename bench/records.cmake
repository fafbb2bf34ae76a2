pw_bench(bench_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp LIBS pw_app)
