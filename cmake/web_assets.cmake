# Builds the web interface with Vite and packs its three files, brotli-compressed, into a generated
# C++ source of the asset table. The page is built for one service host; `velmora_page_build`
# makes a library of the packed page together with the service endpoint for the same host, and a
# program links exactly one such library.
find_program(NPM_EXECUTABLE npm)
if(NOT NPM_EXECUTABLE)
  message(FATAL_ERROR "npm (Node.js) is needed to build the web interface: run scripts/bootstrap first")
endif()

set(VELMORA_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
# Each build tree builds its page into a folder of its own, so that trees for other service hosts
# stand side by side; a tree that only tests native code packs the page of the tree that made it.
if(VELMORA_PREBUILT_PAGE)
  set(VELMORA_WEB_DIST ${VELMORA_PREBUILT_PAGE})
else()
  set(VELMORA_WEB_DIST ${CMAKE_BINARY_DIR}/web-dist)
endif()

file(GLOB_RECURSE VELMORA_WEB_SOURCES CONFIGURE_DEPENDS
     ${VELMORA_WEB_DIR}/src/*.ts ${VELMORA_WEB_DIR}/src/*.tsx ${VELMORA_WEB_DIR}/src/*.css)
list(FILTER VELMORA_WEB_SOURCES EXCLUDE REGEX "\\.test\\.tsx?$")
set(VELMORA_WEB_INPUTS ${VELMORA_WEB_SOURCES}
    ${VELMORA_WEB_DIR}/index.html ${VELMORA_WEB_DIR}/package.json ${VELMORA_WEB_DIR}/package-lock.json
    ${VELMORA_WEB_DIR}/vite.config.ts ${VELMORA_WEB_DIR}/tailwind.config.ts
    ${VELMORA_WEB_DIR}/postcss.config.js ${VELMORA_WEB_DIR}/tsconfig.json)

# velmora_page_build(<library> <service host> <dist dir> [AFTER <stamp>]): the page built for
# https://<service host> into <dist dir>, packed, and the library of that asset table with the
# service endpoint wss://<service host>. Sets <library>_STAMP to the page build's stamp file.
function(velmora_page_build library host dist)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "AFTER" "")
  set(stamp ${CMAKE_BINARY_DIR}/${library}.stamp)
  set(cpp ${CMAKE_BINARY_DIR}/generated/${library}.cpp)
  if(VELMORA_PREBUILT_PAGE)
    # A build that only tests native code (the sanitizer builds) packs the page another build made.
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${dist}/index.html ${arg_AFTER}
      COMMENT "Taking the web interface already built in ${dist}"
      VERBATIM)
  else()
    add_custom_command(
      OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E env VELMORA_SERVICE_BASE=https://${host} VELMORA_VERSION=${PROJECT_VERSION}
              ${NPM_EXECUTABLE} run --silent build -- --outDir ${dist} --emptyOutDir
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      WORKING_DIRECTORY ${VELMORA_WEB_DIR}
      DEPENDS ${VELMORA_WEB_INPUTS} ${arg_AFTER}
      COMMENT "Building the web interface for ${host}"
      VERBATIM)
  endif()
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND asset_packer ${dist} ${cpp}
    DEPENDS ${stamp} asset_packer
    COMMENT "Packing the web interface for ${host} into an asset table"
    VERBATIM)
  add_library(${library} STATIC ${cpp} ${CMAKE_SOURCE_DIR}/src/context/page_library/service_endpoint.cpp)
  target_compile_definitions(${library} PRIVATE VELMORA_SERVICE_HOST="${host}")
  target_link_libraries(${library} PUBLIC velmora_context PRIVATE velmora_wsclient)
  set(${library}_STAMP ${stamp} PARENT_SCOPE)
endfunction()
