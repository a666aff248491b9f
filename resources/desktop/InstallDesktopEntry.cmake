# Runs at install time, so `cmake --install --prefix` counts: the desktop's
# application menu entry, naming the installed program by its absolute path.
# The launcher starts it with --reopen, which tells that start apart from the
# one at log-in (whose autostart entry passes nothing): a running agent then
# opens its menu.

# Both given relative to the prefix installed to, or absolute.
cmake_path(ABSOLUTE_PATH KORVALITH_PROGRAM BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE program)
cmake_path(ABSOLUTE_PATH KORVALITH_APPLICATIONS_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE applications)

# "%" starts a field code in Exec, and no escape of it is read the same way by
# every launcher; a control character cannot be written at all.
if(program MATCHES "[%\n\r\t]")
  message(WARNING "No application menu entry: the program's path cannot be written in one: ${program}")
  return()
endif()

# Exec: one quoted argument (", `, $ and \ take a backslash inside the
# quotes), then the value's own string escapes (backslash doubled).
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" KORVALITH_DESKTOP_EXEC "\"${quoted}\"")
# TryExec is a plain string value.
string(REPLACE "\\" "\\\\" KORVALITH_DESKTOP_TRYEXEC "${program}")

string(RANDOM LENGTH 16 staging_name)
set(staging "${KORVALITH_DESKTOP_STAGING}/${staging_name}")
configure_file("${KORVALITH_DESKTOP_TEMPLATE}" "${staging}/ro.mirovance.korvalith.desktop" @ONLY)
file(INSTALL "${staging}/ro.mirovance.korvalith.desktop" DESTINATION "${applications}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${staging}")
