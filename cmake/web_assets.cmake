# Builds the web interface with Vite into web/dist and packs its three files, brotli-compressed,
# into a generated C++ source of the asset table.
find_program(NPM_EXECUTABLE npm)
if(NOT NPM_EXECUTABLE)
  message(FATAL_ERROR "npm (Node.js) is needed to build the web interface: run scripts/bootstrap first")
endif()

set(VELMORA_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(VELMORA_WEB_DIST ${VELMORA_WEB_DIR}/dist)
set(VELMORA_WEB_STAMP ${CMAKE_BINARY_DIR}/web-dist.stamp)
set(VELMORA_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

file(GLOB_RECURSE VELMORA_WEB_SOURCES CONFIGURE_DEPENDS
     ${VELMORA_WEB_DIR}/src/*.ts ${VELMORA_WEB_DIR}/src/*.tsx ${VELMORA_WEB_DIR}/src/*.css)
list(FILTER VELMORA_WEB_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
set(VELMORA_WEB_INPUTS ${VELMORA_WEB_SOURCES}
    ${VELMORA_WEB_DIR}/index.html ${VELMORA_WEB_DIR}/package.json ${VELMORA_WEB_DIR}/package-lock.json
    ${VELMORA_WEB_DIR}/vite.config.ts ${VELMORA_WEB_DIR}/tailwind.config.js
    ${VELMORA_WEB_DIR}/postcss.config.js ${VELMORA_WEB_DIR}/tsconfig.json)

add_custom_command(
  OUTPUT ${VELMORA_WEB_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env VELMORA_SERVICE_BASE=https://${VELMORA_SERVICE_HOST}
          ${NPM_EXECUTABLE} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${VELMORA_WEB_STAMP}
  WORKING_DIRECTORY ${VELMORA_WEB_DIR}
  DEPENDS ${VELMORA_WEB_INPUTS}
  COMMENT "Building the web interface"
  VERBATIM)

add_custom_command(
  OUTPUT ${VELMORA_ASSETS_CPP}
  COMMAND asset_packer ${VELMORA_WEB_DIST} ${VELMORA_ASSETS_CPP}
  DEPENDS ${VELMORA_WEB_STAMP} asset_packer
  COMMENT "Packing the web interface into the asset table"
  VERBATIM)
add_custom_target(web_assets DEPENDS ${VELMORA_ASSETS_CPP})
