find_package(CURL REQUIRED)
pw_bench(bench_http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_bench.cpp LIBS pw_app pw_test_http_server CURL::libcurl)
