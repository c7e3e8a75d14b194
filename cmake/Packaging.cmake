# Release packages, made by cpack in a configured build (scripts/package does both):
#   windows build: tolvane-<version>-windows.zip, the player's exe and README
#   Linux build:   tolvane-patchd_<version>_<arch>.deb, the patch server with its systemd unit and
#                  tolvane-sign, the operator's signing tool
set(CPACK_PACKAGE_NAME tolvane)
set(CPACK_PACKAGE_VENDOR "Tolvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tolvane operators <operators@tolvane.net>")
set(CPACK_STRIP_FILES ON)
set(_packaging ${CMAKE_SOURCE_DIR}/packaging)

if(WIN32)
  install(TARGETS tolvane RUNTIME DESTINATION .)
  # Notepad on older Windows shows a text only with CRLF line ends.
  configure_file(${_packaging}/README-player.txt ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/README.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tolvane-${PROJECT_VERSION}-windows)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  # Paths as Debian lays them out; the unit names the program by its full path.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  install(TARGETS tolvane-patchd tolvane-sign RUNTIME DESTINATION bin)
  install(FILES ${_packaging}/tolvane-patchd.service DESTINATION /lib/systemd/system)
  install(FILES ${_packaging}/tolvane-patchd.default DESTINATION /etc/default
          RENAME tolvane-patchd)
  set(_doc share/doc/tolvane-patchd)
  install(FILES ${_packaging}/OPERATORS.md ${_packaging}/deb/copyright DESTINATION ${_doc})
  # Debian wants the changelog and manual pages compressed at the highest level, and without
  # gzip's name and time stamp, so that every build makes the same bytes.
  set(_gzipped)
  foreach(_page IN ITEMS deb/changelog man/tolvane-patchd.8 man/tolvane-sign.1)
    set(_out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${_page}.gz)
    add_custom_command(OUTPUT ${_out}
                       COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${_packaging}/${_page} ${_out}
                       DEPENDS ${_packaging}/${_page} VERBATIM)
    list(APPEND _gzipped ${_out})
  endforeach()
  add_custom_target(tolvane_package_docs ALL DEPENDS ${_gzipped})
  # A package without a Debian revision is native: its Debian changelog is changelog.gz.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/deb/changelog.gz DESTINATION ${_doc})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/tolvane-patchd.8.gz
          DESTINATION share/man/man8)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/tolvane-sign.1.gz
          DESTINATION share/man/man1)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME tolvane-patchd)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS systemd)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Patch server for the Tolvane game connector\nServes one patch file to Tolvane connectors over the patch protocol on TCP port\n6110. Event-driven and stateless between connections, so several instances can\nrun behind a TCP load balancer. With it comes tolvane-sign, which signs patches\nfor connectors built with the operator's public keys.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_packaging}/deb/conffiles ${_packaging}/deb/postinst ${_packaging}/deb/prerm
                                         ${_packaging}/deb/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
