# Runs at install time, so `cmake --install --prefix` and $HOME of the
# installing user count. p11-kit reads module registrations from three places:
#   - its package folder (/usr/share/p11-kit/modules), for a /usr install;
#   - the user's folder ($XDG_CONFIG_HOME/pkcs11/modules, default
#     ~/.config/pkcs11/modules), for an install into the user's home such as
#     ~/.local: only that user's programs load the module then;
#   - the administrator's folder (/etc/pkcs11/modules), for any other prefix
#     (/usr/local, /opt/...), which p11-kit never looks into by itself; an
#     installer who cannot write there gets the user's folder instead, so an
#     unprivileged install into /opt still finishes and works for that user.
# KORVALITH_P11KIT_MODULE_CONFIG_DIR overrides the choice. With DESTDIR (a
# package being staged) every road stays below DESTDIR and nothing falls back.
# The install also puts the module in the installing user's NSS databases
# (Firefox, Thunderbird, Chromium...), through the installed program, and
# prints a line for each: wherever the prefix is, since the program started
# next does the same (for every user, at each start) and says so only in its
# log. Not for a package being staged, and not into a home the installer does
# not own (sudo keeping the user's HOME): root would leave files there that
# the user cannot change. `Korvalith --unregister-nss` takes it out again.
# The registration names the module by its absolute path: p11-kit resolves a
# relative one against its own module folder only.

# Each folder given relative to the prefix installed to, or absolute.
cmake_path(ABSOLUTE_PATH KORVALITH_MODULE_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE module_dir)
set(module_path "${module_dir}/${KORVALITH_MODULE_FILE}")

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

set(user_registration_dir "")
set(config_home "$ENV{XDG_CONFIG_HOME}")
if(IS_ABSOLUTE "${config_home}")
  set(user_registration_dir "${config_home}/pkcs11/modules")
elseif(home)
  set(user_registration_dir "${home}/.config/pkcs11/modules")
endif()

set(staged FALSE)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  set(staged TRUE)
endif()

# True when the folder exists or can be made, and can be written.
function(korvalith_writable folder result)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E make_directory "${folder}"
                  RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  set(writable FALSE)
  if(made EQUAL 0)
    execute_process(COMMAND test -w "${folder}" RESULT_VARIABLE denied)
    if(denied EQUAL 0)
      set(writable TRUE)
    endif()
  endif()
  set(${result} ${writable} PARENT_SCOPE)
endfunction()

if(KORVALITH_P11KIT_MODULE_CONFIG_DIR)
  set(registration_dir "${KORVALITH_P11KIT_MODULE_CONFIG_DIR}")
elseif(inside_home)
  set(registration_dir "${user_registration_dir}")
elseif(prefix STREQUAL KORVALITH_P11KIT_PREFIX)
  set(registration_dir "${KORVALITH_P11KIT_PACKAGE_MODULES}")
else()
  set(registration_dir "${KORVALITH_P11KIT_SYSTEM_MODULES}")
  if(NOT staged)
    korvalith_writable("${registration_dir}" system_writable)
    if(NOT system_writable AND user_registration_dir)
      message(NOTICE "p11-kit: ${registration_dir} cannot be written, so the module is registered for this user "
                     "only, in ${user_registration_dir}. To register it for every user, install as root or "
                     "configure with -DKORVALITH_P11KIT_MODULE_CONFIG_DIR=<folder>.")
      set(registration_dir "${user_registration_dir}")
    elseif(system_writable)
      message(STATUS "p11-kit: the module is registered for every user in ${registration_dir}")
    endif()
  endif()
endif()

set(KORVALITH_MODULE_PATH "${module_path}")
# A staging folder of its own: several installs may run at once.
string(RANDOM LENGTH 16 staging_name)
set(staging "${KORVALITH_REGISTRATION_STAGING}/${staging_name}")
configure_file("${KORVALITH_REGISTRATION_TEMPLATE}" "${staging}/ro.mirovance.korvalith.tokenextension.module" @ONLY)
file(INSTALL "${staging}/ro.mirovance.korvalith.tokenextension.module"
     DESTINATION "${registration_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Where the registration went, for the installed program, which looks there
# besides p11-kit's own folders: a folder chosen at configure time may be one
# that p11-kit does not read by itself.
cmake_path(ABSOLUTE_PATH KORVALITH_DATA_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE data_dir)
if(IS_ABSOLUTE "${registration_dir}")
  file(WRITE "${staging}/p11-kit-registration" "${registration_dir}\n")
  file(INSTALL "${staging}/p11-kit-registration"
       DESTINATION "${data_dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
file(REMOVE_RECURSE "${staging}")

set(own_home FALSE)
if(home)
  execute_process(COMMAND test -O "${home}" RESULT_VARIABLE not_owned)
  if(not_owned EQUAL 0)
    set(own_home TRUE)
  endif()
endif()
if(own_home AND NOT DEFINED ENV{DESTDIR})
  cmake_path(ABSOLUTE_PATH KORVALITH_PROGRAM BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE program)
  if(EXISTS "${program}")
    # The program prints a line for each database, in the interface language.
    execute_process(COMMAND "${program}" --register-nss RESULT_VARIABLE registered)
    if(NOT registered EQUAL 0)
      message(STATUS "NSS databases: ${program} --register-nss failed (${registered})")
    endif()
  else()
    message(STATUS "NSS databases: ${program} is not installed; it registers the module at its first start")
  endif()
endif()
