pw_bench(bench_permissions SOURCES ${CMAKE_CURRENT_LIST_DIR}/permissions_bench.cpp LIBS pw_app)
