# The local store: the SQL toolkit, protected secrets, and the migration scripts
# embedded byte for byte into a generated header.
set(_pw_migrations
    ${PROJECT_SOURCE_DIR}/src/db/migrations/0001_initial_setup.sql
    ${PROJECT_SOURCE_DIR}/src/db/migrations/0002_add_plates_table.sql)
set(_pw_migrations_header ${CMAKE_CURRENT_BINARY_DIR}/generated/src/db/migrations_embedded.hpp)
add_custom_command(
  OUTPUT ${_pw_migrations_header}
  COMMAND ${CMAKE_COMMAND} -DOUT=${_pw_migrations_header} "-DINPUTS=${_pw_migrations}"
          -P ${PROJECT_SOURCE_DIR}/src/db/embed_migrations.cmake
  DEPENDS ${_pw_migrations} ${PROJECT_SOURCE_DIR}/src/db/embed_migrations.cmake
  COMMENT "Embedding the migration scripts"
  VERBATIM)
target_sources(pw_app PRIVATE ${_pw_migrations_header})
target_link_libraries(pw_app PUBLIC pw_sql pw_protect pw_ipc pw_dirs)
