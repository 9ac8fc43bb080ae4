# The Windows release: cmake --install lays out bin/brenvik.dll, lib/brenvik.lib,
# lib/libbrenvik.dll.a, lib/brenvik.def and include/brenvik.h; the "package" target zips the same.
install(TARGETS brenvik
  RUNTIME DESTINATION bin
  ARCHIVE DESTINATION lib
  PUBLIC_HEADER DESTINATION include)
install(FILES $<TARGET_LINKER_FILE_DIR:brenvik>/brenvik.lib ${BRENVIK_DEF} DESTINATION lib)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME brenvik)
set(CPACK_PACKAGE_FILE_NAME brenvik-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# The archive ships the DLL without its debug information.
set(CPACK_STRIP_FILES ON)
include(CPack)
