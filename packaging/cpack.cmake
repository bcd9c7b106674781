# The Debian package tarvo, built by CPack from the install rules
# (scripts/package: a build configured with CMAKE_INSTALL_PREFIX=/usr).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvo maintainers <${TARVO_SUPPORT_EMAIL}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "metrics CSV upload into PostgreSQL through directly written pages")
# The synopsis is the summary above; this is the extended description.
set(CPACK_PACKAGE_DESCRIPTION "Tarvo is a daemon that watches a directory for metrics CSV files and turns
every file into a partition of the table metric_archive. Its loader, Pelk,
builds the server's heap pages itself (tuples, TOAST, large objects,
checksums) and writes them straight into the relation files of a new chunk
table, many times faster than COPY; a server-side function then WAL-logs
the pages and the chunk is attached.
.
This package holds the tarvo daemon with its systemd unit and sample
configurations, the pelk command, and the server extension ludra_pelk for
PostgreSQL 15.")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries the programs link, found by dpkg-shlibdeps, plus the server
# the extension is built for (and whose OS user runs Tarvo).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "postgresql-15")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/conffiles.in ${CMAKE_BINARY_DIR}/packaging/debian/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The extension, the unit and the configurations have absolute destinations:
# install everything into the package root through DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
