# MQTT messages counted at a page's listener in the real shell against
# mosquitto_sub, both fed by the same publisher run.
pkg_check_modules(PW_BENCH_MQTT_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pw_bench(bench_mqtt SOURCES ${CMAKE_CURRENT_LIST_DIR}/mqtt_bench.cpp
         LIBS pw_app pw_gui_harness PkgConfig::PW_BENCH_MQTT_GLIB)
