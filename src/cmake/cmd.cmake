# The command router and tasks answer through the invoke channel's types.
target_link_libraries(pw_app PUBLIC pw_ipc)
