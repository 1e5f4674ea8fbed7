# Install rules and packages. Linux: GNU install directories, the manual
# compressed, a Debian package. Windows: a flat folder (the tool, its DLL,
# the manual as text) and a ZIP.
if(WIN32)
  set(ncm_bindir .)
  set(ncm_libdir lib)
  set(ncm_docdir .)
else()
  set(ncm_bindir ${CMAKE_INSTALL_BINDIR})
  set(ncm_libdir ${CMAKE_INSTALL_LIBDIR})
endif()

install(TARGETS ncmtool RUNTIME DESTINATION ${ncm_bindir})
install(TARGETS dbclient
  RUNTIME DESTINATION ${ncm_bindir}
  LIBRARY DESTINATION ${ncm_libdir}
  ARCHIVE DESTINATION ${ncm_libdir})
install(FILES include/dbclient/dbclient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dbclient)
install(FILES demo/instance/SAMPLE.cfg demo/instance/LIVEDB.cfg demo/instance/LIVEDB.active
  DESTINATION ${CMAKE_INSTALL_DATADIR}/ncmtool/demo-instance)

find_program(GROFF_PROGRAM groff)
set(man_source ${PROJECT_SOURCE_DIR}/tool/ncmtool.1)
if(WIN32)
  if(NOT GROFF_PROGRAM)
    message(FATAL_ERROR "groff is needed to render the manual as text: apt-get install groff-base")
  endif()
  set(man_text ${PROJECT_BINARY_DIR}/ncmtool.txt)
  add_custom_command(OUTPUT ${man_text}
    COMMAND ${GROFF_PROGRAM} -man -Tascii -P-cbou ${man_source} > ${man_text}
    DEPENDS ${man_source} VERBATIM)
  add_custom_target(manual ALL DEPENDS ${man_text})
  install(FILES ${man_text} DESTINATION ${ncm_docdir})
else()
  set(man_gz ${PROJECT_BINARY_DIR}/man/ncmtool.1.gz)
  add_custom_command(OUTPUT ${man_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9n < ${man_source} > ${man_gz}
    DEPENDS ${man_source} VERBATIM)
  add_custom_target(manual ALL DEPENDS ${man_gz})
  install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME ncmtool)
set(CPACK_PACKAGE_VENDOR "ncmtool developers")
set(CPACK_PACKAGE_CONTACT "ncmtool developers <ncmtool@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
include(CPack)
