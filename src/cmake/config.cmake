# The permission gate needs the URL and wildcard patterns and the invoke channel types.
target_link_libraries(pw_app PUBLIC pw_url pw_ipc)
