# Gives a Windows binary its VERSIONINFO resource, and extra resource lines.
function(ncm_version_resource target description type extra)
  set(rc_description "${description}")
  set(rc_type ${type})
  set(rc_internal $<TARGET_FILE_BASE_NAME:${target}>)
  set(rc_file $<TARGET_FILE_NAME:${target}>)
  set(rc_extra "${extra}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc.in @ONLY)
  # The file name is known only at generation time.
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc
       INPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc.in)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
endfunction()
