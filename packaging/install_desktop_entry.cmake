# Run by `cmake --install`: writes the desktop entry with the Exec line naming
# the binary where this install puts it, and installs it. CMAKE_INSTALL_PREFIX
# is the prefix of this install (`--prefix DIR` included); DESTDIR stages the
# files elsewhere but is no part of where they will run from, so it stays out
# of the Exec line. Set by the caller: PW_DESKTOP_IN, PW_DESKTOP_OUT, PW_BINDIR
# and PW_APPDIR (the last two as GNUInstallDirs gives them, relative to the
# prefix unless absolute).

# A relative prefix counts from the folder the install runs in, as it does for
# the files themselves.
foreach(_dir PW_BINDIR PW_APPDIR)
  if(NOT IS_ABSOLUTE "${${_dir}}")
    set(${_dir} "${CMAKE_INSTALL_PREFIX}/${${_dir}}")
  endif()
  get_filename_component(${_dir} "${${_dir}}" ABSOLUTE)
endforeach()

# The program as the Exec line gives it: in double quotes when it holds a
# character that the desktop entry rules reserve (a blank or tab among them,
# as in a home folder with a space), with ", `, $ and \ escaped
# inside them; then, as for every string value, \ doubled, and % written %%.
set(PANELWRIGHT_EXEC "${PW_BINDIR}/panelwright")
if(PANELWRIGHT_EXEC MATCHES [=[[] 	"'\><~|&;$*?#()`]]=])
  string(REGEX REPLACE [=[(["`$\])]=] [=[\\\1]=] PANELWRIGHT_EXEC "${PANELWRIGHT_EXEC}")
  set(PANELWRIGHT_EXEC "\"${PANELWRIGHT_EXEC}\"")
endif()
string(REPLACE [=[\]=] [=[\\]=] PANELWRIGHT_EXEC "${PANELWRIGHT_EXEC}")
string(REPLACE "%" "%%" PANELWRIGHT_EXEC "${PANELWRIGHT_EXEC}")

file(READ "${PW_DESKTOP_IN}" _entry)
string(CONFIGURE "${_entry}" _entry @ONLY)
file(WRITE "${PW_DESKTOP_OUT}" "${_entry}")
file(INSTALL DESTINATION "${PW_APPDIR}" TYPE FILE FILES "${PW_DESKTOP_OUT}")
