# The page's package files name the project's version: a plain page build or test run takes it
# from there, the product's page from the build.
#
#   cmake -DVERSION=<project version> -DWEB=<web dir> -P version_check.cmake
function(expect_version file)
  foreach(found ${ARGN})
    if(NOT found STREQUAL VERSION)
      message(SEND_ERROR "web/${file} says version ${found}, the project (CMakeLists.txt) ${VERSION}; "
                         "to set it: cd web && npm version --no-git-tag-version ${VERSION}")
      return()
    endif()
  endforeach()
endfunction()

file(READ ${WEB}/package.json package)
file(READ ${WEB}/package-lock.json lock)
string(JSON in_package GET "${package}" version)
string(JSON in_lock GET "${lock}" version)
string(JSON in_lock_root GET "${lock}" packages "" version)
expect_version(package.json ${in_package})
expect_version(package-lock.json ${in_lock} ${in_lock_root})
