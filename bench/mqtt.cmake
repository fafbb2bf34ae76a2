pw_bench(bench_mqtt SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_bench.cpp LIBS pw_app)
