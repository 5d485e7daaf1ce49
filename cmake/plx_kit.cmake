# What a host developer downloads: `cmake --install` lays out the kit and
# CPack zips it. The library and plxctl sit side by side in bin/, since the
# library keeps its settings, log and command databases in its own directory
# and plxctl loads the library from beside itself.
install(TARGETS plx_core RUNTIME DESTINATION bin LIBRARY DESTINATION bin)
install(TARGETS plxctl RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/include/plx/plx_core.h DESTINATION include/plx)
if(PLX_WITH_LAB)
  install(FILES ${PROJECT_SOURCE_DIR}/include/plx/plx_lab.h DESTINATION include/plx)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION doc)
install(FILES ${PROJECT_SOURCE_DIR}/examples/plx_core.ini ${PROJECT_SOURCE_DIR}/examples/demo_host.c
        DESTINATION examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/commands DESTINATION examples)

set(CPACK_GENERATOR ZIP)
set(CPACK_STRIP_FILES TRUE)  # the kit is for hosts, not for debugging the library
set(CPACK_PACKAGE_NAME plx_core)
set(CPACK_PACKAGE_VENDOR "plx_core")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The connectivity core of phone-support tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(CPACK_SYSTEM_NAME win32)
  if(PLX_WITH_LAB)
    set(CPACK_SYSTEM_NAME win32-lab)
  endif()
endif()
include(CPack)
