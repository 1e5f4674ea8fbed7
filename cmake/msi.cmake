# The Windows installer, built from the tool and library components as they
# install (stripped, as in the ZIPs), so the MSI and the ZIPs hold the same
# files. packaging/windows/msi.sh says how.
find_program(WIXL_PROGRAM wixl)
find_program(MSIBUILD_PROGRAM msibuild)
option(NCMTOOL_MSI_REQUIRED "Stop when the MSI cannot be built, instead of building without it" OFF)
if(NOT WIXL_PROGRAM OR NOT MSIBUILD_PROGRAM)
  set(advice "wixl and msibuild are needed for the MSI: apt-get install -y wixl msitools")
  if(NCMTOOL_TESTS_REQUIRED OR NCMTOOL_MSI_REQUIRED)
    message(FATAL_ERROR "${advice}")
  endif()
  message(NOTICE "${advice}\nBuilding without the MSI.")
  return()
endif()

set(NCMTOOL_MSI ${PROJECT_BINARY_DIR}/packages/ncmtool-${PROJECT_VERSION}-win64.msi)
set(NCMTOOL_MSI_STAGE ${PROJECT_BINARY_DIR}/msi-stage)
set(NCMTOOL_MSI_SCRIPT ${PROJECT_SOURCE_DIR}/packaging/windows/msi.sh)
set(NCMTOOL_MSI_WXS ${PROJECT_SOURCE_DIR}/packaging/windows/ncmtool.wxs)
set(install_component ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${NCMTOOL_MSI_STAGE} --strip --component)
add_custom_command(OUTPUT ${NCMTOOL_MSI}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${NCMTOOL_MSI_STAGE}
  COMMAND ${install_component} tool
  COMMAND ${install_component} library
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packages
  COMMAND sh ${NCMTOOL_MSI_SCRIPT} ${WIXL_PROGRAM} ${MSIBUILD_PROGRAM} ${NCMTOOL_MSI_WXS} ${NCMTOOL_MSI_STAGE}
          ${PROJECT_VERSION} ${PROJECT_DESCRIPTION} ${NCMTOOL_MSI}
  DEPENDS ncmtool dbclient manual ${manual_outputs} ${NCMTOOL_MSI_SCRIPT} ${NCMTOOL_MSI_WXS} ${PROJECT_SOURCE_DIR}/LICENSE
          ${PROJECT_SOURCE_DIR}/demo/instance/SAMPLE.cfg ${PROJECT_SOURCE_DIR}/demo/instance/LIVEDB.cfg
          ${PROJECT_SOURCE_DIR}/demo/instance/LIVEDB.active ${ncm_module_files}
  VERBATIM)
add_custom_target(msi ALL DEPENDS ${NCMTOOL_MSI})
