# The desktop shell (GTK 3 + WebKitGTK 4.1): static library orlo_shell, with the page files and the
# window icon compiled in as a compressed GResource, and the developer executable orlo-shell-demo.
pkg_check_modules(ORLO_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 javascriptcoregtk-4.1 gio-2.0 libcanberra)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

set(ORLO_GRESOURCE_XML ${CMAKE_CURRENT_SOURCE_DIR}/data/orlo.gresource.xml)
set(ORLO_GRESOURCE_C ${CMAKE_CURRENT_BINARY_DIR}/orlo_resources.c)
# The page files are listed once, in the resource XML; the build depends on each of them. Every file
# sits in web/ or icons/, the two source folders glib-compile-resources is given below.
file(READ ${ORLO_GRESOURCE_XML} ORLO_GRESOURCE_XML_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORLO_GRESOURCE_XML})
string(REGEX MATCHALL "<file[^>]*>[^<]+</file>" ORLO_GRESOURCE_ENTRIES "${ORLO_GRESOURCE_XML_TEXT}")
set(ORLO_GRESOURCE_FILES)
foreach(entry IN LISTS ORLO_GRESOURCE_ENTRIES)
  string(REGEX REPLACE "<file[^>]*>([^<]+)</file>" "\\1" name "${entry}")
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/web/${name})
    list(APPEND ORLO_GRESOURCE_FILES ${CMAKE_CURRENT_SOURCE_DIR}/web/${name})
  elseif(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/icons/${name})
    list(APPEND ORLO_GRESOURCE_FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/${name})
  else()
    message(FATAL_ERROR "orlo.gresource.xml lists ${name}, which is in neither web/ nor icons/")
  endif()
endforeach()

# Registered explicitly by the shell (--manual-register): a constructor in a static library would be
# dropped by the linker when nothing else references its object file.
add_custom_command(
  OUTPUT ${ORLO_GRESOURCE_C}
  COMMAND ${GLIB_COMPILE_RESOURCES}
          --sourcedir=${CMAKE_CURRENT_SOURCE_DIR}/web
          --sourcedir=${CMAKE_CURRENT_SOURCE_DIR}/icons
          --generate-source --manual-register --c-name=orlo_resources
          --target=${ORLO_GRESOURCE_C}
          ${ORLO_GRESOURCE_XML}
  DEPENDS ${ORLO_GRESOURCE_XML} ${ORLO_GRESOURCE_FILES}
  COMMENT "Compiling the page resources"
  VERBATIM)

# ORLO_SHELL_SOURCES: everything under src/shell/ but the demo's entry (CMakeLists.txt).
add_library(orlo_shell STATIC ${ORLO_SHELL_SOURCES} ${ORLO_GRESOURCE_C})
target_include_directories(orlo_shell PUBLIC src)
target_link_libraries(orlo_shell PUBLIC tarnwick PkgConfig::ORLO_GTK PRIVATE orlo_warnings)
# The generated resource source is not ours; keep our warning flags off it.
set_source_files_properties(${ORLO_GRESOURCE_C} PROPERTIES COMPILE_OPTIONS "-Wno-error;-w")

add_executable(orlo-shell-demo ${ORLO_GUI_SHELL_DEMO_SOURCES})
# The backend only for its command table: the demo offers the program's command names.
target_link_libraries(orlo-shell-demo PRIVATE orlo_shell tarnwick_gui_backend orlo_warnings)

# The program: the backend, the shell and the entry.
add_executable(orlo ${ORLO_GUI_PROGRAM_SOURCES})
target_link_libraries(orlo PRIVATE tarnwick_gui_backend orlo_shell orlo_warnings)
# Installed with its desktop entry, icons and manual page by cmake/packaging.cmake.
