# brenvik.dll: its export table comes from brenvik.def alone, and two import libraries are made
# from the same file: libbrenvik.dll.a for MinGW and brenvik.lib for Microsoft's linker.
set(BRENVIK_DEF ${PROJECT_SOURCE_DIR}/cmake/brenvik.def)
set_target_properties(brenvik PROPERTIES
  PREFIX "" IMPORT_PREFIX "lib" IMPORT_SUFFIX ".dll.a"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  PUBLIC_HEADER include/brenvik.h
  LINK_DEPENDS ${BRENVIK_DEF})
# --exclude-all-symbols: nothing reaches the table but what the .def names.
target_link_options(brenvik PRIVATE "${BRENVIK_DEF}" -Wl,--kill-at -Wl,--exclude-all-symbols -Wl,--no-undefined)

# Both import libraries come from dlltool and the .def, so they carry the decorated names a
# __stdcall caller links against (_CMPP_Startup@72) and import the undecorated ones.
find_program(BRENVIK_DLLTOOL NAMES ${CMAKE_DLLTOOL} dlltool REQUIRED)
add_custom_command(TARGET brenvik POST_BUILD
  COMMAND ${BRENVIK_DLLTOOL} -k -d ${BRENVIK_DEF} -D brenvik.dll -l $<TARGET_LINKER_FILE:brenvik>
  COMMAND ${BRENVIK_DLLTOOL} -k -d ${BRENVIK_DEF} -D brenvik.dll -l $<TARGET_LINKER_FILE_DIR:brenvik>/brenvik.lib
  VERBATIM)
