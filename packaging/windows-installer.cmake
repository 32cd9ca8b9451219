# The Windows installer: `cpack -G NSIS` in a mingw-w64 build folder, with Debian's makensis. It
# installs what the install rules put in place (the programs, README.txt, doc/, examples/) into
# Program Files\Brannoc, adds a Start-menu folder (the window when the build has it, the manuals,
# the uninstaller) and an entry in "Apps & features" with the version and the uninstaller.
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME Brannoc)
set(CPACK_PACKAGE_VENDOR "Brannoc developers")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Brannoc)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Brannoc)
set(CPACK_PACKAGE_FILE_NAME brannoc-${PROJECT_VERSION}-win64-setup)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/copyright)
set(CPACK_STRIP_FILES ON)
set(CPACK_NSIS_PACKAGE_NAME Brannoc)
set(CPACK_NSIS_DISPLAY_NAME Brannoc)
set(CPACK_NSIS_URL_INFO_ABOUT ${PROJECT_HOMEPAGE_URL})
set(CPACK_NSIS_CONTACT "maintainers@brannoc.example")
# A 64-bit installer (makensis-amd64.sh): the programs are 64-bit, and it writes to the 64-bit
# Program Files and registry directly. Its Unicode stubs come with Debian's nsis.
set(CPACK_NSIS_EXECUTABLE ${CMAKE_CURRENT_SOURCE_DIR}/makensis-amd64.sh)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
if(TARGET brannoc)
  # The window's Start-menu entry, and its icon for "Apps & features".
  set(CPACK_PACKAGE_EXECUTABLES brannoc Brannoc)
  set(CPACK_NSIS_INSTALLED_ICON_NAME brannoc.exe)
else()
  set(CPACK_NSIS_INSTALLED_ICON_NAME brannoc-cli.exe)
endif()
set(CPACK_NSIS_MENU_LINKS README.txt "Read me")
foreach(html IN LISTS doc_files)  # the manuals as HTML, from CMakeLists.txt
  get_filename_component(page ${html} NAME_WE)
  list(APPEND CPACK_NSIS_MENU_LINKS "${BRANNOC_DOC_DIR}/${page}.html" "Manual ${page}")
endforeach()
include(CPack)
