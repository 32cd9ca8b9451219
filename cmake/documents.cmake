# Where the installed documents are, in one place: the install rules in packaging/ put them there,
# and brannoc-cli's --help names them so (generated/brannoc/documents.h). On Linux the manual pages
# are named by their man-page names; on Windows the documents lie beside the programs, as HTML.
include(GNUInstallDirs)
if(WIN32)
  set(BRANNOC_DOC_DIR doc)
  set(BRANNOC_EXAMPLES_DIR examples)
  set(BRANNOC_CLI_MANUAL "doc\\\\brannoc-cli.html")
  set(BRANNOC_TEMPLATES_MANUAL "doc\\\\brannoc-templates.html")
  set(BRANNOC_RULES_MANUAL "doc\\\\brannoc-rules.html")
  set(BRANNOC_EXAMPLES "examples\\\\")
  set(BRANNOC_DOCS_BESIDE " (beside brannoc-cli.exe)")
else()
  set(BRANNOC_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/brannoc-cli)
  set(BRANNOC_EXAMPLES_DIR ${BRANNOC_DOC_DIR}/examples)
  set(BRANNOC_CLI_MANUAL "brannoc-cli(1)")
  set(BRANNOC_TEMPLATES_MANUAL "brannoc-templates(7)")
  set(BRANNOC_RULES_MANUAL "brannoc-rules(7)")
  set(BRANNOC_EXAMPLES "${CMAKE_INSTALL_PREFIX}/${BRANNOC_EXAMPLES_DIR}/")
  set(BRANNOC_DOCS_BESIDE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/documents.h.in
               ${PROJECT_BINARY_DIR}/generated/brannoc/documents.h @ONLY)

# The example rig file, with ports and template paths of the system it is installed on.
if(WIN32)
  set(BRANNOC_EXAMPLE_PORT1 COM3)
  set(BRANNOC_EXAMPLE_PORT2 COM4)
  set(BRANNOC_EXAMPLE_PORT3 COM13)
  # Relative to the installation folder: run the rig from there, or write the folder in.
  set(BRANNOC_EXAMPLES_TOML "examples\\\\")
else()
  set(BRANNOC_EXAMPLE_PORT1 /dev/ttyUSB0)
  set(BRANNOC_EXAMPLE_PORT2 /dev/ttyUSB1)
  set(BRANNOC_EXAMPLE_PORT3 /dev/ttyACM0)
  set(BRANNOC_EXAMPLES_TOML ${BRANNOC_EXAMPLES})
endif()
