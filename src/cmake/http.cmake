target_link_libraries(pw_app PUBLIC pw_http pw_codec)
