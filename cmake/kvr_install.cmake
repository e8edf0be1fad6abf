# What "cmake --install" puts in place: the program, the sample configuration
# and, on Linux, the systemd unit and the manual pages. Packages set
# CMAKE_INSTALL_PREFIX=/usr and install into a staging root with DESTDIR.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS kelvor_agentd RUNTIME DESTINATION .)
  install(FILES conf/kelvor_agentd.conf DESTINATION .)
else()
  install(TARGETS kelvor_agentd RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
  # /etc whatever the prefix, as the unit and the packages expect.
  install(FILES conf/kelvor_agentd.conf DESTINATION /etc/kelvor
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  install(DIRECTORY DESTINATION /etc/kelvor/kelvor_agentd.d)
  install(FILES conf/kelvor-agentd.service DESTINATION lib/systemd/system)
  foreach(page kelvor_agentd.8 kelvor_agentd.conf.5)
    if(EXISTS ${PROJECT_SOURCE_DIR}/man/${page})
      string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
      install(FILES man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endif()
  endforeach()
endif()
