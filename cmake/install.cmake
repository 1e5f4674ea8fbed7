# Install rules and packages. Linux: GNU install directories, the manuals
# compressed, three Debian packages (tool, library, development files).
# Windows: a flat folder and three ZIPs: the tool (the manuals as text, the
# licence), the stand-in client (its DLL and the demo instance), and the
# stand-in's development files.
if(WIN32)
  set(ncm_bindir .)
  set(ncm_libdir lib)
  set(ncm_docdir .)
else()
  set(ncm_bindir ${CMAKE_INSTALL_BINDIR})
  set(ncm_libdir ${CMAKE_INSTALL_LIBDIR})
endif()

install(TARGETS ncmtool RUNTIME DESTINATION ${ncm_bindir} COMPONENT tool)
install(TARGETS dbclient
  RUNTIME DESTINATION ${ncm_bindir} COMPONENT library
  LIBRARY DESTINATION ${ncm_libdir} COMPONENT library NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${ncm_libdir} COMPONENT dev)
install(FILES include/dbclient/dbclient.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/dbclient COMPONENT dev)
if(NOT WIN32)
  # The compiler's version notes (.comment) serve no one who installs the
  # binaries; Debian's own packages drop them too.
  foreach(entry ncmtool:${ncm_bindir}:tool dbclient:${ncm_libdir}:library)
    string(REPLACE ":" ";" entry ${entry})
    list(GET entry 0 target)
    list(GET entry 1 dir)
    list(GET entry 2 component)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/$<TARGET_FILE_NAME:${target}>\" COMMAND_ERROR_IS_FATAL ANY)"
      COMPONENT ${component})
  endforeach()
endif()
# A template: users copy it, so the installed files stay as packaged. On
# Windows it comes with the stand-in client, which machines with the
# database client installed do without.
if(WIN32)
  set(demo_component library)
else()
  set(demo_component tool)
endif()
install(FILES demo/instance/SAMPLE.cfg demo/instance/LIVEDB.cfg demo/instance/LIVEDB.active
  DESTINATION ${CMAKE_INSTALL_DATADIR}/ncmtool/demo-instance COMPONENT ${demo_component})

# The PowerShell module, for Windows administrators: in the tool's ZIP as
# Modules\Ncmtool, and through the MSI in the machine-wide module folder.
# Its manifest carries the tool's version; a release changes both.
set(ncm_module_dir ${PROJECT_SOURCE_DIR}/powershell/Ncmtool)
set(ncm_module_files ${ncm_module_dir}/Ncmtool.psd1 ${ncm_module_dir}/Ncmtool.psm1 ${ncm_module_dir}/Ncmtool.Format.ps1xml)
file(STRINGS ${ncm_module_dir}/Ncmtool.psd1 module_version REGEX "^ *ModuleVersion = ")
string(STRIP "${module_version}" module_version)
if(NOT module_version STREQUAL "ModuleVersion = '${PROJECT_VERSION}'")
  message(FATAL_ERROR "powershell/Ncmtool/Ncmtool.psd1 says ${module_version}, not the project's ${PROJECT_VERSION}")
endif()
if(WIN32)
  install(FILES ${ncm_module_files} DESTINATION Modules/Ncmtool COMPONENT tool)
endif()

find_program(GROFF_PROGRAM groff)
set(manuals ${PROJECT_SOURCE_DIR}/tool/ncmtool.1 ${PROJECT_SOURCE_DIR}/client/dbclient.5)
set(manual_outputs)
foreach(source IN LISTS manuals)
  get_filename_component(name ${source} NAME_WE)
  get_filename_component(section ${source} LAST_EXT)
  string(SUBSTRING ${section} 1 -1 section)
  if(WIN32)
    if(NOT GROFF_PROGRAM)
      message(FATAL_ERROR "groff is needed to render the manuals as text: apt-get install -y groff-base")
    endif()
    set(output ${PROJECT_BINARY_DIR}/${name}.txt)
    add_custom_command(OUTPUT ${output}
      COMMAND ${GROFF_PROGRAM} -man -Tascii -P-cbou ${source} > ${output}
      DEPENDS ${source} VERBATIM)
    install(FILES ${output} DESTINATION ${ncm_docdir} COMPONENT tool)
  else()
    set(output ${PROJECT_BINARY_DIR}/man/${name}.${section}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND gzip -9n < ${source} > ${output}
      DEPENDS ${source} VERBATIM)
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT tool)
  endif()
  list(APPEND manual_outputs ${output})
endforeach()
add_custom_target(manual ALL DEPENDS ${manual_outputs})

if(WIN32)
  install(FILES LICENSE DESTINATION ${ncm_docdir} RENAME LICENSE.txt COMPONENT tool)
else()
  install(FILES tool/ncmtool.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
    RENAME ncmtool COMPONENT tool)

  # Each package's /usr/share/doc: the licence as a machine-readable
  # copyright file, and the changelog.
  file(READ LICENSE license)
  string(STRIP "${license}" license)
  string(REPLACE "\n\n" "\n.\n" license_text "${license}")
  string(REPLACE "\n" "\n " license_text " ${license_text}")
  set(doc_out ${PROJECT_BINARY_DIR}/packaging)
  configure_file(packaging/copyright.in ${doc_out}/copyright @ONLY)
  configure_file(packaging/changelog.in ${doc_out}/changelog @ONLY)
  add_custom_command(OUTPUT ${doc_out}/changelog.gz
    COMMAND gzip -9n < ${doc_out}/changelog > ${doc_out}/changelog.gz
    DEPENDS ${doc_out}/changelog VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${doc_out}/changelog.gz)
  foreach(pair tool:ncmtool library:libdbclient1 dev:libdbclient-dev)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${doc_out}/copyright ${doc_out}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
  install(FILES packaging/README.Debian DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/ncmtool COMPONENT tool)
endif()

set(CPACK_PACKAGE_NAME ncmtool)
set(CPACK_PACKAGE_VENDOR "ncmtool developers")
set(CPACK_PACKAGE_CONTACT "ncmtool developers <ncmtool@example.org>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
  set(CPACK_SYSTEM_NAME win64)
  # The tool alone for machines with the database client; the stand-in only
  # by choice, since a DLL beside the tool would be loaded before the client.
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL tool library dev)
  set(CPACK_ARCHIVE_TOOL_FILE_NAME ncmtool-${PROJECT_VERSION}-win64)
  set(CPACK_ARCHIVE_LIBRARY_FILE_NAME ncmtool-stand-in-client-${PROJECT_VERSION}-win64)
  set(CPACK_ARCHIVE_DEV_FILE_NAME ncmtool-stand-in-client-dev-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  # The benchmark's floor programs are installed by bench/run.sh only.
  set(CPACK_COMPONENTS_ALL tool library dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Each package's first description line is its synopsis; CPack would put
  # the project's description before it unless this is empty.
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
  set(version ${PROJECT_VERSION})
  # The newest C library symbol the binaries use (the tool's
  # __libc_start_main); package_test checks it.
  set(libc_depends "libc6 (>= 2.34)")

  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ncmtool)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "libdbclient1 (>= ${version}), ${libc_depends}")
  set(CPACK_DEBIAN_TOOL_DESCRIPTION "show or clear NCHAR_MAPPING of a database
ncmtool -v DBNAME shows the database configuration parameter NCHAR_MAPPING
of one database; ncmtool -u DBNAME sets it to 0. Every warning or error of
the client library comes back as a readable report, and the exit status
tells scripts whether the request succeeded.

This package holds the tool, the manual pages ncmtool(1) and dbclient(5),
bash completion and a demo instance to copy.")

  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libdbclient1)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SOURCE ncmtool)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${libc_depends}")
  # shlibs written here, not generated: CPack would add ldconfig calls to
  # maintainer scripts, which the trigger makes needless. The symbols file
  # gives each export the version that brought it; package_test checks it
  # against the library.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/shlibs.in ${PROJECT_BINARY_DIR}/packaging/shlibs @ONLY)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/shlibs
    ${PROJECT_SOURCE_DIR}/packaging/symbols ${PROJECT_SOURCE_DIR}/packaging/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "client library for database configuration parameters
libdbclient reads and changes the configuration parameters of databases
kept as plain text files in an instance directory. Changes are atomic and
durable, concurrent writers are serialised, and every outcome is reported
through an SQL communications area with readable message texts.

This package holds the shared library.")

  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdbclient-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEV_PACKAGE_SOURCE ncmtool)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libdbclient1 (= ${version})")
  set(CPACK_DEBIAN_DEV_DESCRIPTION "client library for database configuration parameters (development files)
libdbclient reads and changes the configuration parameters of databases
kept as plain text files in an instance directory. Changes are atomic and
durable, concurrent writers are serialised, and every outcome is reported
through an SQL communications area with readable message texts.

This package holds the header dbclient/dbclient.h and the link to the
shared library needed to build programs that use it.")
endif()
include(CPack)
if(WIN32)
  include(cmake/msi.cmake)
endif()
