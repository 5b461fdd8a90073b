# What `cmake --install` puts on a station PC.

# Folders made by the install get the usual modes, whatever the umask of whoever installs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The launcher and the desktop entry name absolute paths, so they are made at install time
# for the prefix actually installed to (`cmake --install --prefix` may differ from the build's).
set(generated ${CMAKE_CURRENT_BINARY_DIR}/install)
install(CODE "
  set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(PELLION_BINARY \"\${bindir}/pellion\")
  # The settings file: /etc/default/pellion for the system's prefix, else under the prefix.
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(PELLION_SETTINGS_FILE /etc/default/pellion)
  else()
    set(PELLION_SETTINGS_FILE \"\${CMAKE_INSTALL_PREFIX}/etc/default/pellion\")
  endif()
  set(PELLION_LAUNCHER \"\${bindir}/pellion-launch\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/deploy/pellion-launch.in\" \"${generated}/pellion-launch\" @ONLY)
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/deploy/pellion.desktop.in\" \"${generated}/pellion.desktop\" @ONLY)
")

install(TARGETS pellion RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The station's settings, every one commented out at its default (a conffile in the package),
# where the launcher made above looks for them: decided at install time, like the launcher
# (file(INSTALL) puts DESTDIR in front by itself).
install(CODE "
  get_filename_component(settings_dir \"\${PELLION_SETTINGS_FILE}\" DIRECTORY)
  file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/deploy/default-pellion\"
       DESTINATION \"\${settings_dir}\" RENAME pellion
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
install(PROGRAMS ${generated}/pellion-launch deploy/pellion-setup-queue deploy/pellion-setup-metrics
        deploy/pellion-setup-scanner deploy/pellion-setup-plant-db DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${generated}/pellion.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES assets/jewelery.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps
        RENAME pellion.png)
# udev reads rules from /usr/lib/udev/rules.d (on Debian /lib is /usr/lib).
set(PELLION_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "udev rules directory, relative to the prefix")
install(FILES deploy/70-pellion-scanner.rules DESTINATION ${PELLION_UDEV_RULES_DIR})
