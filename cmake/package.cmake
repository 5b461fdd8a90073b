# The station's Debian package: `cpack -G DEB` in a build configured with
# CMAKE_INSTALL_PREFIX=/usr (scripts/package does both, in Release).

set(PELLION_PACKAGE_MAINTAINER "Pellion developers <pellion@example.com>"
    CACHE STRING "Maintainer field of the Debian package")

# Debian wants a changelog in every package; ours names the version being packaged.
set(debian_doc ${CMAKE_CURRENT_BINARY_DIR}/debian-doc)
string(TIMESTAMP PELLION_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(deploy/debian/changelog.in ${debian_doc}/changelog @ONLY)
execute_process(COMMAND gzip -n -9 -f ${debian_doc}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${debian_doc}/changelog.gz deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/pellion)
foreach(page pellion.1 pellion-launch.1 pellion-setup-queue.8 pellion-setup-metrics.8
        pellion-setup-scanner.8 pellion-setup-plant-db.8)
  configure_file(deploy/man/${page} ${debian_doc}/${page} @ONLY)
  execute_process(COMMAND gzip -n -9 -f ${debian_doc}/${page} COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${debian_doc}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellion)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pellion developers")
set(CPACK_PACKAGE_CONTACT ${PELLION_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "assembly line station: scan, report and label assemblies")
# The summary above is the description's first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The program for one workstation of the assembly line. The operator picks a
product and scans a circuit board (and, for rings, a battery) with the USB
barcode scanner; the station reports the assembly to the companion service
on the same machine and prints two QR labels on the Brother QL-800 label
printer through the local CUPS server.
.
The package holds the program, its launcher (which logs to the operator's
state folder), the desktop entry, pellion-setup-queue to create the printer
queue, the udev rule that gives the seat's user access to the scanner, and
pellion-setup-metrics, which lets the operator's account write the station's
figures into the Prometheus node exporter's textfile folder, and
pellion-setup-plant-db, which prepares the plant's PostgreSQL for the
stations' event records.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${PELLION_PACKAGE_MAINTAINER})
# Libraries as dpkg-shlibdeps finds them, plus the print server the station prints through and
# setfacl for pellion-setup-metrics. The node exporter serves the station's figures where the
# plant runs Prometheus; the station runs without it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "cups, acl")
# psql for pellion-setup-plant-db, run where the plant's database administrator runs it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "prometheus-node-exporter, postgresql-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS printer-driver-ptouch)
# /etc/default/pellion is a conffile: dpkg keeps an administrator's edits on upgrade.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/postrm
    ${CMAKE_CURRENT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/packages)
include(CPack)
