pw_bench(bench_ftp SOURCES ${CMAKE_CURRENT_LIST_DIR}/ftp_bench.cpp LIBS pw_app)
