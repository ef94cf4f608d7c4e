# The Debian package: the program, the libvips module it loads from ../lib/kestrune, the menu
# entry, the themed icons and the software-centre description, under /usr. Nothing else of the
# build (harness, stand-in service, tests) is installed.
if(NOT TARGET kestrune)
  message(FATAL_ERROR "package: the window is not built (KESTRUNE_WINDOW=OFF)")
endif()

set(package_dir ${PROJECT_SOURCE_DIR}/native/package)
set(icon_dir ${PROJECT_SOURCE_DIR}/native/icons)
set(app_id com.kestrune.desktop)

install(TARGETS kestrune RUNTIME DESTINATION bin)
# A module is loaded, not linked: no executable bit, as for any shared object.
install(TARGETS kestrune_vips LIBRARY DESTINATION lib/kestrune
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${package_dir}/${app_id}.desktop DESTINATION share/applications)
install(FILES ${package_dir}/${app_id}.metainfo.xml DESTINATION share/metainfo)
# The bundle icons: 128x128@2x.png is the 256 x 256 rendering.
foreach(icon 32x32:32x32.png 128x128:128x128.png 256x256:128x128@2x.png)
  string(REPLACE ":" ";" icon ${icon})
  list(GET icon 0 size)
  list(GET icon 1 file)
  install(FILES ${icon_dir}/${file} DESTINATION share/icons/hicolor/${size}/apps
    RENAME ${app_id}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/ui/public/icon.svg DESTINATION share/icons/hicolor/scalable/apps
  RENAME ${app_id}.svg)

# Debian's documentation files: the copyright notice and the changelog, compressed as dpkg wants.
configure_file(${package_dir}/changelog ${CMAKE_BINARY_DIR}/package/changelog COPYONLY)
execute_process(COMMAND gzip -9 -n -f ${CMAKE_BINARY_DIR}/package/changelog
  COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${package_dir}/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
  DESTINATION share/doc/kestrune)

# cpack installs what the targets above built; the tests and benchmarks are not needed for it.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrune")
set(CPACK_PACKAGE_CONTACT "Kestrune developers <developers@kestrune.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop uploader for event photographers")
# The extended description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kestrune links local folders to events on the event service. Every photo that
settles in a watched folder is compressed to the folder's quality tier,
uploaded and recorded, so that a restart sends only new, changed and failed
files. It also compresses and uploads a hand-picked set, copies a client's
favourites out of a shoot folder and renames a batch of files.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The dependencies are those of the linked libraries, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/cpack)
include(CPack)
