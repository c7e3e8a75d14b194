# Release packages, made by cpack in a configured build (scripts/package does both):
#   windows build: tolvane-<version>-windows.zip, the player's exe and README
#   Linux build:   tolvane-patchd_<version>_<arch>.deb, the patch server with its systemd unit
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvane operators <operators@tolvane.net>")
set(CPACK_STRIP_FILES ON)
set(_packaging ${CMAKE_SOURCE_DIR}/packaging)

if(WIN32)
  if(NOT TARGET tolvane)
    return()
  endif()
  install(TARGETS tolvane RUNTIME DESTINATION .)
  # Notepad on older Windows shows a text only with CRLF line ends.
  configure_file(${_packaging}/README-player.txt ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tolvane-${PROJECT_VERSION}-windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  if(NOT TARGET tolvane-patchd)
    return()
  endif()
  # Paths as Debian lays them out; the unit names the program by its full path.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  install(TARGETS tolvane-patchd RUNTIME DESTINATION bin)
  install(FILES ${_packaging}/tolvane-patchd.service DESTINATION /lib/systemd/system)
  install(FILES ${_packaging}/tolvane-patchd.default DESTINATION /etc/default
          RENAME tolvane-patchd)
  install(FILES ${_packaging}/OPERATORS.md DESTINATION share/doc/tolvane-patchd)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME tolvane-patchd)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS systemd)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Patch server for the Tolvane game connector\nServes one patch file to Tolvane connectors over the patch protocol on TCP port\n6110. Event-driven and stateless between connections, so several instances can\nrun behind a TCP load balancer.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_packaging}/deb/conffiles ${_packaging}/deb/postinst ${_packaging}/deb/prerm
                                         ${_packaging}/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
