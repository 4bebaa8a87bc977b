# Runs at install time (see dist/CMakeLists.txt): the absolute paths that the
# installed files name, worked out from the prefix of this very install, so that
# "cmake --install build --prefix /opt/qorv" writes the same files as a build
# configured with -DCMAKE_INSTALL_PREFIX=/opt/qorv. The install code sets before
# it: QORV_SYSCONFDIR, QORV_DATADIR, QORV_DOCDIR, QORV_SBINDIR, QORV_SYSTEMD_UNIT_DIR (each
# relative to the prefix, or absolute), QORV_CONFIGURED_DIR (where the filled-in
# templates are written before they are installed), and the release constants
# the templates show.

# An install directory as an absolute path. dir is relative to the prefix or
# absolute; kind "system" is the rule of GNUInstallDirs for the configuration:
# under the prefix /usr (or /) it is /etc, under /opt/<name> it is /etc/opt/<name>.
function(qorv_full_dir out dir kind)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
  if(IS_ABSOLUTE "${dir}")
    set(full "${dir}")
  elseif(kind STREQUAL "system" AND prefix MATCHES "^/(usr)?$")
    set(full "/${dir}")
  elseif(kind STREQUAL "system" AND prefix MATCHES "^/opt/")
    set(full "/${dir}${prefix}")
  else()
    set(full "${prefix}/${dir}")
  endif()
  cmake_path(NORMAL_PATH full)
  string(REGEX REPLACE "(.)/+$" "\\1" full "${full}")
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

qorv_full_dir(_sysconf "${QORV_SYSCONFDIR}" system)
set(QORV_CONF_DIR "${_sysconf}/qorvane")
set(QORV_SYSCONF_DIR "${_sysconf}")
qorv_full_dir(QORV_SBIN_DIR "${QORV_SBINDIR}" prefix)
qorv_full_dir(QORV_SHARE_DIR "${QORV_DATADIR}/qorv_monitor" prefix)
set(QORV_SCHEMA_DIR "${QORV_SHARE_DIR}/schema")
set(QORV_SENDERS_DIR "${QORV_SHARE_DIR}/senders")
qorv_full_dir(QORV_UNIT_DIR "${QORV_SYSTEMD_UNIT_DIR}" prefix)
# The pages of docs/ as installed, which the manual pages, the sample and the units cite.
qorv_full_dir(_docdir "${QORV_DOCDIR}" prefix)
set(QORV_DOCS_DIR "${_docdir}/docs")

# Installs the template as <destination>/<name> with every @NAME@ above filled
# in. destination is relative to the prefix, absolute, or one of the paths above
# written as a placeholder ("@QORV_CONF_DIR@"). KEEP_EXISTING: a file already
# there is left as it is and the new one goes beside it as <name>.sample.
# (file(INSTALL) puts DESTDIR in front of the destination by itself.)
function(qorv_install_configured template destination name)
  cmake_parse_arguments(PARSE_ARGV 3 arg "KEEP_EXISTING" "" "PERMISSIONS")
  string(CONFIGURE "${destination}" destination @ONLY)
  qorv_full_dir(destination "${destination}" prefix)
  configure_file("${template}" "${QORV_CONFIGURED_DIR}/${name}" @ONLY)
  set(installed_name "${name}")
  if(arg_KEEP_EXISTING AND EXISTS "$ENV{DESTDIR}${destination}/${name}")
    set(installed_name "${name}.sample")
    message(STATUS "Keeping: $ENV{DESTDIR}${destination}/${name} (the new sample is ${installed_name})")
  endif()
  file(INSTALL "${QORV_CONFIGURED_DIR}/${name}" DESTINATION "${destination}"
       RENAME "${installed_name}" PERMISSIONS ${arg_PERMISSIONS})
  # file(INSTALL) lists the file for install_manifest.txt in this scope only.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
