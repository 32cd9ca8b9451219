# Header-only libraries from the build machine's /usr/include, reachable by a cross build too. A
# cross build searches only the target's tree and cannot use the packages' CMake files; putting
# /usr/include itself on its include path would hide the target's C library behind the build
# machine's. So the libraries' own headers are copied into the build tree and that copy is used,
# by native and cross builds alike.
include_guard(GLOBAL)

# brannoc_copy_host_headers(VAR NAME HEADER PATH...): copies each PATH (a folder or a file, relative
# to /usr/include, as boost/regex or toml++) into build/host-headers/NAME, keeping the layout, and
# sets VAR to that folder for target_include_directories. HEADER (such as toml++/toml.h) must exist
# in /usr/include; the build stops with where to get it otherwise.
function(brannoc_copy_host_headers var name header)
  find_path(_dir ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT _dir)
    message(FATAL_ERROR "${header} not found in /usr/include: see scripts/install-deps.sh")
  endif()
  set(copy ${CMAKE_BINARY_DIR}/host-headers/${name})
  foreach(path ${ARGN})
    get_filename_component(parent ${path} DIRECTORY)
    file(COPY ${_dir}/${path} DESTINATION ${copy}/${parent})
  endforeach()
  set(${var} ${copy} PARENT_SCOPE)
  unset(_dir CACHE)
endfunction()

# brannoc_host_headers(TARGET FOLDER HEADER): an imported target TARGET whose include folder holds a
# copy of /usr/include/FOLDER (CLI, nlohmann, toml++), HEADER being a file in it.
function(brannoc_host_headers target folder header)
  brannoc_copy_host_headers(copy ${target} ${header} ${folder})
  add_library(${target} INTERFACE IMPORTED)
  target_include_directories(${target} SYSTEM INTERFACE ${copy})
endfunction()
