# Runs at install time, so `cmake --install --prefix` and $HOME of the
# installing user count. p11-kit reads module registrations from three places:
#   - its package folder (/usr/share/p11-kit/modules), for a /usr install;
#   - the user's folder ($XDG_CONFIG_HOME/pkcs11/modules, default
#     ~/.config/pkcs11/modules), for an install into the user's home such as
#     ~/.local: only that user's programs load the module then;
#   - the administrator's folder (/etc/pkcs11/modules), for any other prefix
#     (/usr/local, /opt/...), which p11-kit never looks into by itself.
# KORVALITH_P11KIT_MODULE_CONFIG_DIR overrides the choice.
# An install into the user's home also puts the module in that user's NSS
# databases (Firefox, Thunderbird, Chromium...), through the installed
# program; the program does the same for every user at each start, and
# `Korvalith --unregister-nss` takes it out again.
# The registration names the module by its absolute path: p11-kit resolves a
# relative one against its own module folder only.

if(IS_ABSOLUTE "${KORVALITH_MODULE_DIR}")
  set(module_path "${KORVALITH_MODULE_DIR}/${KORVALITH_MODULE_FILE}")
else()
  set(module_path "${CMAKE_INSTALL_PREFIX}/${KORVALITH_MODULE_DIR}/${KORVALITH_MODULE_FILE}")
endif()

set(home "$ENV{HOME}")
file(REAL_PATH "${CMAKE_INSTALL_PREFIX}" prefix)
set(inside_home FALSE)
if(home)
  file(REAL_PATH "${home}" home)
  string(FIND "${prefix}/" "${home}/" position)
  if(position EQUAL 0 AND NOT home STREQUAL "/")
    set(inside_home TRUE)
  endif()
endif()

if(KORVALITH_P11KIT_MODULE_CONFIG_DIR)
  set(registration_dir "${KORVALITH_P11KIT_MODULE_CONFIG_DIR}")
elseif(inside_home)
  set(config_home "$ENV{XDG_CONFIG_HOME}")
  if(NOT IS_ABSOLUTE "${config_home}")
    set(config_home "${home}/.config")
  endif()
  set(registration_dir "${config_home}/pkcs11/modules")
elseif(prefix STREQUAL KORVALITH_P11KIT_PREFIX)
  set(registration_dir "${KORVALITH_P11KIT_PACKAGE_MODULES}")
else()
  set(registration_dir "${KORVALITH_P11KIT_SYSTEM_MODULES}")
endif()

set(KORVALITH_MODULE_PATH "${module_path}")
# A staging folder of its own: several installs may run at once.
string(RANDOM LENGTH 16 staging_name)
set(staging "${KORVALITH_REGISTRATION_STAGING}/${staging_name}")
configure_file("${KORVALITH_REGISTRATION_TEMPLATE}" "${staging}/ro.mirovance.korvalith.tokenextension.module" @ONLY)
file(INSTALL "${staging}/ro.mirovance.korvalith.tokenextension.module"
     DESTINATION "${registration_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(REMOVE_RECURSE "${staging}")

if(inside_home AND NOT DEFINED ENV{DESTDIR})
  if(IS_ABSOLUTE "${KORVALITH_PROGRAM}")
    set(program "${KORVALITH_PROGRAM}")
  else()
    set(program "${CMAKE_INSTALL_PREFIX}/${KORVALITH_PROGRAM}")
  endif()
  if(EXISTS "${program}")
    execute_process(COMMAND "${program}" --register-nss RESULT_VARIABLE registered)
    message(STATUS "NSS databases: registration ran (${registered}); the program's log says what changed")
  else()
    message(STATUS "NSS databases: ${program} is not installed; it registers the module at its first start")
  endif()
endif()
