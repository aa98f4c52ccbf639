# The program as a Linux desktop installs it: the executable, its launcher, its icon in the
# hicolor theme at every size the project's icon holds, and its AppStream metadata.
include(GNUInstallDirs)

# The launcher, the metadata and the package take the program's identity (VELMORA_APP_ID and the
# rest, set beside the project's version) from where its windows do, so the two cannot drift.
# The day PROJECT_VERSION was released: changed together with it.
set(VELMORA_RELEASE_DATE "2026-12-17")

set(VELMORA_DESKTOP_ENTRY ${CMAKE_BINARY_DIR}/packaging/${VELMORA_APP_ID}.desktop)
set(VELMORA_METAINFO ${CMAKE_BINARY_DIR}/packaging/${VELMORA_APP_ID}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/packaging/${VELMORA_APP_ID}.desktop.in ${VELMORA_DESKTOP_ENTRY} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/${VELMORA_APP_ID}.metainfo.xml.in ${VELMORA_METAINFO} @ONLY)

# The theme's images are the icon file's own, one per size, taken out at build time: the icon
# file stays the one source of the picture, and no size is scaled from another.
find_program(ICOTOOL_EXECUTABLE icotool)
if(NOT ICOTOOL_EXECUTABLE)
  message(FATAL_ERROR "icotool (icoutils) is needed for the icon theme's images: run scripts/bootstrap first")
endif()
set(VELMORA_ICON_FILE ${CMAKE_SOURCE_DIR}/icons/icon.ico)
set(VELMORA_ICON_THEME ${CMAKE_BINARY_DIR}/packaging/icons/hicolor)
set(icon_images)
foreach(size 16 32 48 64 128 256)
  set(dir ${VELMORA_ICON_THEME}/${size}x${size}/apps)
  set(image ${dir}/${VELMORA_APP_ID}.png)
  add_custom_command(
    OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${ICOTOOL_EXECUTABLE} --extract --width=${size} --height=${size} --output=${image}
            ${VELMORA_ICON_FILE}
    DEPENDS ${VELMORA_ICON_FILE}
    COMMENT "Taking the ${size} px icon out of icons/icon.ico"
    VERBATIM)
  list(APPEND icon_images ${image})
  install(FILES ${image} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(velmora_icon_theme ALL DEPENDS ${icon_images})

install(TARGETS velmora-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VELMORA_DESKTOP_ENTRY} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VELMORA_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
