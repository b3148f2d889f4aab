# Windows resources of an executable: the icon, the version information (from VERSION) and the
# application manifest (Windows 10/11, per-monitor DPI awareness, long paths, no elevation).
function(tarn_windows_resources target description)
  set(TARN_RES_NAME "${target}")
  set(TARN_RES_DESCRIPTION "${description}")
  set(TARN_VERSION "${PROJECT_VERSION}")
  set(TARN_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(TARN_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(TARN_RES_ICON "${PROJECT_SOURCE_DIR}/src/ui/icons/tarn.ico")
  set(TARN_RES_MANIFEST "${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/tarn.manifest.in" "${TARN_RES_MANIFEST}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/windows/tarn.rc.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc" @ONLY)
  target_sources(${target} PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  set_property(SOURCE "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc" APPEND PROPERTY OBJECT_DEPENDS
               "${TARN_RES_ICON}" "${TARN_RES_MANIFEST}")
endfunction()
