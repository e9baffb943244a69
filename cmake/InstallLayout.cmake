# Where an install puts things (relative to CMAKE_INSTALL_PREFIX). The host and
# its sidecar share one private program directory, so the sidecar is found
# beside the executable; the launcher in bin/ is a link to it.
include(GNUInstallDirs)
set(HALVI_INSTALL_PROGRAM_DIR "lib/halvi" CACHE STRING "Private directory of the host and its sidecar")
set(HALVI_INSTALL_RESOURCE_DIR "${CMAKE_INSTALL_DATADIR}/halvi" CACHE STRING "Resources shipped beside the host")
option(HALVI_INSTALL_STANDIN "Install the stand-in as the sidecar (demos only: it is not the agent)" OFF)

# The host finds its resources from its own directory, so the relative path
# is compiled in; an absolute prefix or DESTDIR does not change it.
file(RELATIVE_PATH HALVI_INSTALLED_RESOURCES
  "${CMAKE_INSTALL_PREFIX}/${HALVI_INSTALL_PROGRAM_DIR}" "${CMAKE_INSTALL_PREFIX}/${HALVI_INSTALL_RESOURCE_DIR}")
