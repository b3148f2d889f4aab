# Windows package: what tarn.exe needs beside it. Qt's deployment script would call windeployqt,
# which a cross build does not have, so the files are named here: the Qt DLLs the app links,
# the plugins it loads, Qt's Chinese catalogue and the MinGW runtime.

set(TARN_QT_TRANSLATIONS_DIR "/usr/share/qt6/translations" CACHE PATH
    "Folder holding qtbase_zh_CN.qm (Debian: qt6-translations-l10n)")

get_target_property(_tarn_qt_core_dll Qt6::Core IMPORTED_LOCATION_RELEASE)
if(NOT _tarn_qt_core_dll)
  get_target_property(_tarn_qt_core_dll Qt6::Core IMPORTED_LOCATION)
endif()
get_filename_component(_tarn_qt_prefix "${_tarn_qt_core_dll}" DIRECTORY)
get_filename_component(_tarn_qt_prefix "${_tarn_qt_prefix}" DIRECTORY)
set(_tarn_qt_plugins "${_tarn_qt_prefix}/plugins")

install(FILES $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>
              $<TARGET_FILE:Qt6::Network> DESTINATION .)
install(FILES "${_tarn_qt_plugins}/platforms/qwindows.dll" DESTINATION platforms)
install(FILES "${_tarn_qt_plugins}/styles/qwindowsvistastyle.dll" DESTINATION styles OPTIONAL)
# Covers and thumbnails of users' pictures: every format the editor offers. WebP comes from Qt's
# imageformats module (scripts/windows/build-qt-imageformats.sh); a package without it would
# offer covers it cannot read.
foreach(_fmt qgif qico qjpeg)
  install(FILES "${_tarn_qt_plugins}/imageformats/${_fmt}.dll" DESTINATION imageformats OPTIONAL)
endforeach()
# Optional only for a machine that could not fetch the module's source: the app then refuses WebP
# pictures when chosen, with the reason.
install(FILES "${_tarn_qt_plugins}/imageformats/qwebp.dll" DESTINATION imageformats OPTIONAL)
install(FILES "${TARN_QT_TRANSLATIONS_DIR}/qtbase_zh_CN.qm" DESTINATION translations)

if(MINGW)
  set(TARN_MINGW_RUNTIME_DLLS)
  foreach(_dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_dll}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
      find_file(_path_found ${_dll} PATHS /usr/${TARN_MINGW_TRIPLE}/lib NO_CACHE)
      set(_path "${_path_found}")
    endif()
    if(NOT _path OR NOT EXISTS "${_path}")
      message(FATAL_ERROR "MinGW runtime ${_dll} not found")
    endif()
    list(APPEND TARN_MINGW_RUNTIME_DLLS "${_path}")
  endforeach()
  install(FILES ${TARN_MINGW_RUNTIME_DLLS} DESTINATION .)
endif()
