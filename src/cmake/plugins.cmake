target_link_libraries(pw_app PUBLIC pw_mqtt pw_opener pw_ipc)
