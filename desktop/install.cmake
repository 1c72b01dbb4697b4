# The application's icons, drawn once as SVG and rendered at build time to the
# sizes a Linux desktop asks for, and `cmake --install`: both programs, the
# icons in the hicolor theme and the desktop entry. In the build tree the
# icons sit in share/ beside the programs' folder as they do under a prefix,
# so the window finds them the same way in both.
include(GNUInstallDirs)
find_program(OZRA_RSVG_CONVERT rsvg-convert REQUIRED)

get_target_property(desktop_program_dir ozra-sidecar BINARY_DIR)
get_filename_component(desktop_share ${desktop_program_dir}/../share ABSOLUTE)
set(desktop_icon_svg ${OZRA_DESKTOP_ROOT}/icons/ozra.svg)
set(desktop_icons)
foreach(size 32 48 64 128 256 512)
  set(icon_dir ${desktop_share}/icons/hicolor/${size}x${size}/apps)
  add_custom_command(OUTPUT ${icon_dir}/${OZRA_DESKTOP_APP_ID}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_dir}
    COMMAND ${OZRA_RSVG_CONVERT} -w ${size} -h ${size} -o ${icon_dir}/${OZRA_DESKTOP_APP_ID}.png ${desktop_icon_svg}
    DEPENDS ${desktop_icon_svg} COMMENT "Rendering the ${size}x${size} application icon" VERBATIM)
  list(APPEND desktop_icons ${icon_dir}/${OZRA_DESKTOP_APP_ID}.png)
  install(FILES ${icon_dir}/${OZRA_DESKTOP_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(ozra_desktop_icons ALL DEPENDS ${desktop_icons})
add_dependencies(ozra-desktop ozra_desktop_icons)

install(TARGETS ozra-desktop ozra-sidecar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The entry names the program by its installed path, known only once the
# prefix is (`cmake --install --prefix` may change it).
set(OZRA_DESKTOP_ENTRY_TEMPLATE ${OZRA_DESKTOP_ROOT}/icons/ozra.desktop.in)
# Staged per prefix, so that two installs of one build to different prefixes do not meet.
install(CODE "
  include(\"${OZRA_DESKTOP_ROOT}/cmake/desktop_entry.cmake\")
  string(MD5 prefix_key \"\${CMAKE_INSTALL_PREFIX}\")
  set(staged \"${CMAKE_CURRENT_BINARY_DIR}/entry/\${prefix_key}/${OZRA_DESKTOP_APP_ID}.desktop\")
  ozra_write_desktop_entry(\"${OZRA_DESKTOP_ENTRY_TEMPLATE}\" \"\${staged}\"
    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ozra-desktop\" \"${OZRA_DESKTOP_APP_ID}\")
  file(INSTALL \"\${staged}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
")
