# The built-in command sets: one file per set, compiled into pw_shell.
file(GLOB PW_SHELL_SETS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
target_sources(pw_shell PRIVATE ${PW_SHELL_SETS})
pkg_check_modules(PW_SETS_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(pw_shell PRIVATE PkgConfig::PW_SETS_X11)
