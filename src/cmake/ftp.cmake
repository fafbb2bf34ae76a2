target_link_libraries(pw_app PUBLIC pw_ftp pw_codec pw_buffer)
