pw_bench(bench_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/url_bench.cpp LIBS pw_url pw_json)
target_compile_definitions(bench_url PRIVATE PW_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
