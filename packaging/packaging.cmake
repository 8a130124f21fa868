# Packaging, included from the root (CPack wants the top directory's scope): on Windows the
# installer and the portable zip; on Linux the installation and the Debian package.
if(WIN32)
  # The installer (NSIS, made here on Linux) and the portable zip: the program, ql502ctl.exe where
  # that is built, and the licence (a page of the installer, and LICENSE.txt in the folder); the
  # zip also holds the README.
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(windows_flavour win64)
  else()
    set(windows_flavour win32)
  endif()
  set(QL502_INSTALLER ${CMAKE_BINARY_DIR}/QL502_Example-${PROJECT_VERSION}-${windows_flavour}-setup.exe)
  set(QL502_PORTABLE_ZIP ${CMAKE_BINARY_DIR}/QL502_Example-${PROJECT_VERSION}-${windows_flavour}.zip)
  set(ctl_file "$<$<TARGET_EXISTS:ql502ctl>:$<TARGET_FILE:ql502ctl>>")
  find_program(MAKENSIS makensis)
  set(windows_packages "")
  if(MAKENSIS)
    add_custom_command(
      OUTPUT ${QL502_INSTALLER}
      COMMAND ${MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DEXE=$<TARGET_FILE:QL502_Example>
              "$<$<TARGET_EXISTS:ql502ctl>:-DCTL=$<TARGET_FILE:ql502ctl>>"
              -DICON=${CMAKE_CURRENT_SOURCE_DIR}/packaging/${QL502_APP_ID}.ico
              -DLICENSE=${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
              -DOUTFILE=${QL502_INSTALLER} "$<$<STREQUAL:${windows_flavour},win64>:-DWIN64>"
              ${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows/QL502_Example.nsi
      DEPENDS QL502_Example $<TARGET_NAME_IF_EXISTS:ql502ctl> packaging/windows/QL502_Example.nsi
              packaging/${QL502_APP_ID}.ico LICENSE
      COMMENT "Making the installer with NSIS"
      COMMAND_EXPAND_LISTS VERBATIM)
    set(windows_packages ${QL502_INSTALLER})
  else()
    message(STATUS "makensis not found (Debian's nsis): no Windows installer")
  endif()
  set(stage ${CMAKE_BINARY_DIR}/portable)
  add_custom_command(
    OUTPUT ${QL502_PORTABLE_ZIP}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}/QL502_Example
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:QL502_Example> ${ctl_file}
            ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${stage}/QL502_Example
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
            ${stage}/QL502_Example/LICENSE.txt
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${CMAKE_COMMAND} -E tar cf ${QL502_PORTABLE_ZIP}
            --format=zip QL502_Example
    DEPENDS QL502_Example $<TARGET_NAME_IF_EXISTS:ql502ctl> README.md LICENSE
    COMMENT "Making the portable zip"
    COMMAND_EXPAND_LISTS VERBATIM)
  list(APPEND windows_packages ${QL502_PORTABLE_ZIP})
  add_custom_target(windows-packages ALL DEPENDS ${windows_packages})
else()
  # Installation: the executable, the udev rule, the desktop entry, the theme icons, the metainfo.
  set(QL502_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "Where the udev rule is installed")
  # The udev rule, the desktop entry and the metainfo, from the names (checked in device/).
  set(QL502_RULE_LINES "")
  foreach(vendor IN LISTS QL502_VENDOR_NAMES)
    string(APPEND QL502_RULE_LINES "SUBSYSTEMS==\"usb\", ATTRS{maxchild}==\"0\", "
                                   "ATTRS{manufacturer}==\"${vendor}\", TAG+=\"uaccess\", "
                                   "GROUP=\"${QL502_SERVICE_GROUP}\", MODE=\"0660\"\n")
  endforeach()
  set(udev_rule ${CMAKE_CURRENT_BINARY_DIR}/generated/70-ql502-example.rules)
  configure_file(packaging/udev.rules.in ${udev_rule} @ONLY)

  set(desktop_entry ${CMAKE_CURRENT_BINARY_DIR}/generated/${QL502_APP_ID}.desktop)
  configure_file(packaging/desktop.in ${desktop_entry} @ONLY)

  list(JOIN QL502_VENDOR_NAMES "\" or \"" QL502_VENDOR_TEXT)
  set(QL502_VENDOR_TEXT "\"${QL502_VENDOR_TEXT}\"")
  string(REPLACE "&" "&amp;" QL502_PRODUCT_URL_XML "${QL502_PRODUCT_URL}")
  set(metainfo ${CMAKE_CURRENT_BINARY_DIR}/generated/${QL502_APP_ID}.metainfo.xml)
  configure_file(packaging/metainfo.xml.in ${metainfo} @ONLY)

  set(icon_sizes 16 24 32 48 64 128 256)
  set(icon_files "")
  foreach(size IN LISTS icon_sizes)
    list(APPEND icon_files ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/${QL502_APP_ID}.png)
  endforeach()
  add_custom_command(
    OUTPUT ${icon_files}
    COMMAND make-icons ${CMAKE_CURRENT_SOURCE_DIR}/packaging/${QL502_APP_ID}.png
            ${CMAKE_CURRENT_BINARY_DIR}/icons ${QL502_APP_ID} ${icon_sizes}
    DEPENDS make-icons packaging/${QL502_APP_ID}.png
    COMMENT "Scaling the theme icons")
  add_custom_target(theme-icons ALL DEPENDS ${icon_files})

  set(service_unit ${CMAKE_CURRENT_BINARY_DIR}/generated/ql502-mqtt.service)
  configure_file(packaging/ql502-mqtt.service.in ${service_unit} @ONLY)
  set(postinst ${CMAKE_CURRENT_BINARY_DIR}/generated/postinst)
  configure_file(packaging/postinst.in ${postinst} @ONLY)

  # The package's changelog, compressed as Debian keeps it.
  set(QL502_PACKAGE ql502-example)
  set(changelog ${CMAKE_CURRENT_BINARY_DIR}/generated/changelog.gz)
  add_custom_command(
    OUTPUT ${changelog}
    COMMAND gzip -9nc ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog > ${changelog}
    DEPENDS packaging/changelog
    COMMENT "Compressing the changelog")
  add_custom_target(compressed-changelog ALL DEPENDS ${changelog})

  install(TARGETS QL502_Example RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES packaging/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QL502_PACKAGE})
  # A commented /etc/ql502/mqtt.conf for the administrator to copy: the package installs none, so
  # the service's configuration is the administrator's alone.
  install(FILES packaging/mqtt.conf
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${QL502_PACKAGE}/examples)
  install(FILES ${service_unit} DESTINATION lib/systemd/system)
  install(FILES ${udev_rule} DESTINATION ${QL502_UDEV_RULES_DIR})
  install(FILES ${desktop_entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME ${QL502_PACKAGE})
  set(CPACK_PACKAGE_VENDOR "QL502_Example developers")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Switch the load of a ${QL502_FAMILY} USB module on and off")
  file(READ packaging/description.txt CPACK_PACKAGE_DESCRIPTION)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "QL502_Example developers <dev@example.com>")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The postinst makes the service's group with passwd's groupadd; the unit's reload sends the
  # signal with procps's kill.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, procps")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${postinst} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm
                                         ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
endif()
