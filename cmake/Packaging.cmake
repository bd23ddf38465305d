# Install layout and the Debian package (cpack -G DEB) of corvanix-updater.
# Include after the corvanix-updater target and include(CTest).

set(_pkg_dir "${CMAKE_CURRENT_LIST_DIR}/../packaging")
cmake_path(ABSOLUTE_PATH _pkg_dir NORMALIZE)
set(_docs_dir "${CMAKE_CURRENT_LIST_DIR}/../docs")
cmake_path(ABSOLUTE_PATH _docs_dir NORMALIZE)
set(_out_dir "${CMAKE_BINARY_DIR}/packaging")

# systemd and logrotate read only the system's own directories, so a daemon installed
# under /usr/local would never be started or rotated. The package is laid out from the
# same install rules, so it needs /usr too.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install path prefix" FORCE)
endif()
include(GNUInstallDirs)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  # Where Debian 12's own packages put their units (lintian accepts /usr/lib as well).
  set(CORVANIX_UNIT_DIR "/lib/systemd/system")
  set(CORVANIX_LOGROTATE_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d")
else()
  # Any other prefix keeps everything beneath it, so a staged install touches nothing else.
  set(CORVANIX_UNIT_DIR "lib/systemd/system")
  set(CORVANIX_LOGROTATE_DIR "${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d")
endif()

# Directories made by the install get 0755 whatever the umask of the one installing.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

configure_file("${_pkg_dir}/corvanix-updater.service.in"
               "${_out_dir}/corvanix-updater.service" @ONLY)

# Debian wants manual pages and changelogs compressed at maximum level, without a
# timestamp so that rebuilds are identical.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(_corvanix_gzip source output)
  get_filename_component(_plain "${output}" NAME_WLE)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${_out_dir}/${_plain}"
    COMMAND "${GZIP_PROGRAM}" -9nf "${_out_dir}/${_plain}"
    DEPENDS "${source}"
    VERBATIM)
endfunction()
_corvanix_gzip("${_docs_dir}/corvanix-updater.8" "${_out_dir}/corvanix-updater.8.gz")
_corvanix_gzip("${_pkg_dir}/debian/changelog" "${_out_dir}/changelog.Debian.gz")
add_custom_target(corvanix-updater-docs ALL
  DEPENDS "${_out_dir}/corvanix-updater.8.gz" "${_out_dir}/changelog.Debian.gz")

install(TARGETS corvanix-updater RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(FILES "${_out_dir}/corvanix-updater.service" DESTINATION "${CORVANIX_UNIT_DIR}")
install(FILES "${_pkg_dir}/corvanix-updater.logrotate"
        DESTINATION "${CORVANIX_LOGROTATE_DIR}" RENAME corvanix-updater)
install(FILES "${_out_dir}/corvanix-updater.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES "${_pkg_dir}/debian/copyright" "${_out_dir}/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${_pkg_dir}/lintian/corvanix-updater"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides")

if(BUILD_TESTING)
  add_test(NAME package_unit_file
    COMMAND bash "${_pkg_dir}/test-unit.sh" "${CMAKE_COMMAND}" "${CMAKE_BINARY_DIR}")
  add_test(NAME package_logrotate
    COMMAND bash "${_pkg_dir}/test-logrotate.sh" "${_pkg_dir}/corvanix-updater.logrotate")
  add_test(NAME package_man_page
    COMMAND bash "${_pkg_dir}/test-man-page.sh" "${_docs_dir}/corvanix-updater.8")
  set_tests_properties(package_unit_file package_logrotate package_man_page
    PROPERTIES LABELS package)
  if(CORVANIX_HARDEN)
    add_test(NAME package_hardening
      COMMAND bash "${_pkg_dir}/test-hardening.sh" $<TARGET_FILE:corvanix-updater>)
    set_tests_properties(package_hardening PROPERTIES LABELS package)
  endif()
endif()

# A package laid out under any other prefix would not be a Debian system package.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "No Debian package: it needs CMAKE_INSTALL_PREFIX=/usr, not ${CMAKE_INSTALL_PREFIX}")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvanix-updater)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "corvanix")
set(CPACK_PACKAGE_CONTACT "Corvanix updater team <updater@corvanix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "daemon that keeps /usr/bin/corvanix up to date")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "corvanix-updater checks the distribution host every minute for a new build of\n"
    "corvanix. When the published build differs from /usr/bin/corvanix, it stops the\n"
    "corvanix systemd services, puts the new build in place and starts them again.\n"
    "It logs to /root/corvanix_update.log.")
# The build tree keeps debug info; the package ships the daemon stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Added to what dpkg-shlibdeps finds: every download is HTTPS checked against the system's CAs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${_pkg_dir}/debian/conffiles"
    "${_pkg_dir}/debian/postinst"
    "${_pkg_dir}/debian/prerm"
    "${_pkg_dir}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

if(BUILD_TESTING)
  add_test(NAME package_deb
    COMMAND bash "${_pkg_dir}/test-package.sh" "${CMAKE_CPACK_COMMAND}" "${CMAKE_BINARY_DIR}"
            "${_pkg_dir}" "${_docs_dir}" "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
  set_tests_properties(package_deb PROPERTIES LABELS package)
endif()
