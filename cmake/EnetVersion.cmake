# The kit reaches into ENet's host and peer structures and relies on the order
# in which ENet calls its hooks (src/netkit/enet_contract.h). Another ENet may
# lay them out or call them differently and still compile, so only the
# versions the kit was checked against are taken. This list is the one place
# that names them: the version found is handed to the kit (src/netkit/
# CMakeLists.txt), whose header and start-up check hold to it.
#
# Also runs as a script, to check a given version and header:
#   cmake -DENET_PC_VERSION=<version> -DENET_HEADER=<path of enet/enet.h> -P EnetVersion.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(HARROWMERE_ENET_KNOWN_VERSIONS 1.3.17)

# Fails the configuration unless both the pkg-config version and the
# version the header declares are known ones, and agree.
function(harrowmere_check_enet pc_version header)
  set(_known "${HARROWMERE_ENET_KNOWN_VERSIONS}")
  string(REPLACE ";" ", " _known_text "${_known}")
  set(_advice "The kit was built for ENet ${_known_text} (Debian 12's libenet-dev); install it (apt-get install libenet-dev) or point PKG_CONFIG_PATH at one.")
  if(NOT pc_version IN_LIST _known)
    message(FATAL_ERROR "ENet ${pc_version} found by pkg-config is not a version the kit knows. ${_advice}")
  endif()
  if(NOT EXISTS "${header}")
    message(FATAL_ERROR "ENet's header enet/enet.h was not found beside ENet ${pc_version}. ${_advice}")
  endif()
  set(_parts)
  foreach(_part MAJOR MINOR PATCH)
    file(STRINGS "${header}" _line REGEX "^#define ENET_VERSION_${_part} [0-9]+")
    string(REGEX MATCH "[0-9]+$" _value "${_line}")
    if(_value STREQUAL "")
      message(FATAL_ERROR "${header} declares no ENET_VERSION_${_part}. ${_advice}")
    endif()
    list(APPEND _parts ${_value})
  endforeach()
  string(REPLACE ";" "." _header_version "${_parts}")
  if(NOT _header_version VERSION_EQUAL pc_version)
    message(FATAL_ERROR "${header} is ENet ${_header_version}, but pkg-config found ENet ${pc_version}. ${_advice}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  harrowmere_check_enet("${ENET_PC_VERSION}" "${ENET_HEADER}")
  message(STATUS "ENet ${ENET_PC_VERSION} is known to the kit")
endif()
