# Start-up to database ready and the greet round trip, each against a bare
# WebKitGTK program doing the least that the same job needs.
pkg_check_modules(PW_BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pw_bench(shell_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp
         LIBS pw_app pw_gui_harness PkgConfig::PW_BENCH_WEBKIT)
