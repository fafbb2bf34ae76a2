# The window: the web-view shell and the page scripts of the application context.
target_link_libraries(pw_app PUBLIC pw_shell pw_ipc)
pw_embed_text(pw_app http_addition_js ${CMAKE_CURRENT_SOURCE_DIR}/config/page_scripts/http.js)
pw_embed_text(pw_app opener_addition_js ${CMAKE_CURRENT_SOURCE_DIR}/config/page_scripts/opener.js)
pw_embed_text(pw_app shell_addition_js ${CMAKE_CURRENT_SOURCE_DIR}/config/page_scripts/shell.js)
