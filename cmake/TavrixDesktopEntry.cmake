# Writes the desktop entry at install time, naming the program's command (the link bin/tavrix_desktop,
# which the client follows to its own folder) under the prefix in effect then, and installs it. Included from the install rules with TAVRIX_DESKTOP_ENTRY_TEMPLATE and
# TAVRIX_DESKTOP_ENTRY_DIR (a folder of the build tree) set.
get_filename_component(tavrix_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(tavrix_exec "${tavrix_prefix}/bin/tavrix_desktop")
if(tavrix_exec MATCHES "[\n\r]")
  message(FATAL_ERROR "a desktop entry cannot name a program whose path holds a line break: ${tavrix_exec}")
endif()
# The entry's Exec rules: an argument with a reserved character is double-quoted, and inside the
# quotes ", `, $ and \ take a backslash; % is written %%; then the whole value gets the key file's
# own escaping, which doubles every backslash.
if(tavrix_exec MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" tavrix_exec "${tavrix_exec}")
  string(REPLACE "\"" "\\\"" tavrix_exec "${tavrix_exec}")
  string(REPLACE "`" "\\`" tavrix_exec "${tavrix_exec}")
  string(REPLACE "$" "\\$" tavrix_exec "${tavrix_exec}")
  set(tavrix_exec "\"${tavrix_exec}\"")
endif()
string(REPLACE "%" "%%" tavrix_exec "${tavrix_exec}")
string(REPLACE "\\" "\\\\" TAVRIX_DESKTOP_EXEC "${tavrix_exec}")
# One generated file per destination, so that two installs from one build tree at the same time
# (a test's prefix and a package's) cannot hand each other their entry.
string(SHA1 tavrix_destination "$ENV{DESTDIR}|${tavrix_prefix}")
get_filename_component(tavrix_entry_name "${TAVRIX_DESKTOP_ENTRY_TEMPLATE}" NAME_WLE)
set(tavrix_entry "${TAVRIX_DESKTOP_ENTRY_DIR}/${tavrix_destination}/${tavrix_entry_name}")
configure_file("${TAVRIX_DESKTOP_ENTRY_TEMPLATE}" "${tavrix_entry}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${tavrix_entry}")
