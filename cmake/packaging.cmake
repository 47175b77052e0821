# Debian package of the real program (cpack -G DEB, or scripts/build-packages.sh).
#
# The package holds one file: the program at KORVANE_INSTALLED_PROGRAM
# (/usr/local/bin/korvane), the path the service unit and self-update expect.
# The configuration file and the unit file are not shipped: 'korvane config'
# and 'korvane install' write them on the machine.

set(KORVANE_PACKAGE_MAINTAINER "korvane maintainers <korvane@example.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

# Debian versions must start with a digit, so the tag's leading "v" goes.
string(REGEX REPLACE "^v" "" _korvane_deb_version "${KORVANE_VERSION}")
if(NOT _korvane_deb_version MATCHES "^[0-9][A-Za-z0-9.+~-]*$")
  message(FATAL_ERROR "KORVANE_VERSION '${KORVANE_VERSION}' gives no valid package version")
endif()

# The package installs where the program believes it is installed; a
# different KORVANE_INSTALLED_PROGRAM moves the package's prefix with it.
get_filename_component(_korvane_bin_dir "${KORVANE_INSTALLED_PROGRAM}" DIRECTORY)
get_filename_component(_korvane_bin_name "${KORVANE_INSTALLED_PROGRAM}" NAME)
get_filename_component(_korvane_prefix "${_korvane_bin_dir}" DIRECTORY)
if(NOT _korvane_bin_dir MATCHES "/bin$" OR NOT _korvane_bin_name STREQUAL "korvane")
  message(FATAL_ERROR "KORVANE_INSTALLED_PROGRAM must be <prefix>/bin/korvane for packaging")
endif()

# Debian's name for the target processor (cross builds set CMAKE_SYSTEM_PROCESSOR).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _korvane_cpu)
if(_korvane_cpu MATCHES "^(x86_64|amd64)$")
  set(_korvane_deb_arch amd64)
elseif(_korvane_cpu MATCHES "^(aarch64|arm64)$")
  set(_korvane_deb_arch arm64)
elseif(_korvane_cpu MATCHES "^arm")
  set(_korvane_deb_arch armhf)
else()
  set(_korvane_deb_arch "")  # CPack then asks dpkg for the build machine's
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION "${_korvane_deb_version}")
set(CPACK_PACKAGE_VENDOR "Talmora")
set(CPACK_PACKAGE_CONTACT "${KORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "uploads incident files to the Talmora web API")
set(CPACK_PACKAGE_DESCRIPTION
    "korvane runs beside an alarm and dispatch system. It watches a directory\n\
for incident JSON files (and optionally one for PDF documents), reshapes each\n\
incident into the web API's record and uploads it with an HTTP PUT carrying a\n\
bearer key, retrying failed uploads and quarantining files that never get\n\
through. It also configures itself in a console dialogue, validates its\n\
configuration, installs and controls itself as a systemd service, shows its\n\
journal and updates itself.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${_korvane_prefix}")
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 1)

set(CPACK_DEBIAN_PACKAGE_NAME korvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # korvane_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
if(_korvane_deb_arch)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_korvane_deb_arch}")
endif()
# Depends comes from the libraries the program really links: dpkg-shlibdeps
# reads the binary's architecture and looks its libraries up among the
# installed packages of that architecture (the multiarch ones when cross
# building). curl is what 'korvane update' downloads with; systemd's tools
# are on every machine the service commands make sense on.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "curl, systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
