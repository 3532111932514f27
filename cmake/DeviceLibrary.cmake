# The device library for other programs: libcorvantis.so.1, made of the same
# objects as the static function layer (common) and object layer (device)
# that updater and the tests link, so that there is one build of the code and
# the programs stay free of a run-time dependency on it. Installed with the
# headers a user of Link, Module and the entities needs, and corvantis.pc.
if(CMAKE_VERSION VERSION_LESS 3.24)
  message(FATAL_ERROR "The shared device library needs CMake 3.24 or later (whole-archive linking)")
endif()

set(CORVANTIS_SOVERSION 1)
# Objects that go into a shared library must be position independent.
set_target_properties(common device PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Its code is the layers' objects, linked whole; CMake still wants a source.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/lib/corvantis.cpp
     CONTENT "// libcorvantis: the device library's layers, linked whole (cmake/DeviceLibrary.cmake).\n")
add_library(corvantis SHARED ${CMAKE_BINARY_DIR}/lib/corvantis.cpp)
target_link_libraries(corvantis PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,device,common>")
# device brings common in once more as its own dependency: whole there too.
set_property(TARGET corvantis PROPERTY LINK_LIBRARY_OVERRIDE_common WHOLE_ARCHIVE)
set_target_properties(corvantis PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${CORVANTIS_SOVERSION}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
  LINKER_LANGUAGE CXX)
# In the tree, its users include from the layers' own include roots.
target_include_directories(corvantis INTERFACE
  $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include/common> $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/include/device>)

# The public headers: the object layer and what its headers include, with
# discovery, model names and versions, which a program listing devices uses.
# They keep their folders, so a user writes the same includes as the tree
# ("device/Module.h") under -I<includedir>/corvantis.
set(CORVANTIS_PUBLIC_HEADERS
  device/Link.h device/Module.h device/Entity.h
  common/vError.h common/vLinkSpecifier.h common/vPacket.h
  common/vDiscovery.h common/vDefs.h common/vVersion.h common/vCurve.h)

# Relocatable: the prefix is found from where the file lies, so one file
# serves any --prefix and DESTDIR.
file(RELATIVE_PATH CORVANTIS_PC_PREFIX
     /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" CORVANTIS_PC_PREFIX "${CORVANTIS_PC_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/corvantis.pc.in ${CMAKE_BINARY_DIR}/lib/pkgconfig/corvantis.pc @ONLY)
