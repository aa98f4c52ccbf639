# Native builds go through ccache when the machine has it (scripts/bootstrap installs it), with the
# cache in ccache's own folder under the user's home, which outlives build trees and clones. Paths
# under the source root are hashed relative to it, and the build folder not at all, so that a
# fresh clone (CI's) finds the objects that an earlier clone of the same sources made.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  get_filename_component(velmora_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${velmora_root} CCACHE_NOHASHDIR=1
      ${CCACHE_PROGRAM})
endif()
