# Part of `cmake --install`: writes lirndb.pc for the install's own prefix
# and installs it. Given LIRNDB_PC_TEMPLATE (lirndb.pc.in with all but the
# prefix filled in), LIRNDB_PC_DIR (where it goes, relative to the prefix
# or absolute) and LIRNDB_PC_UP (the way from there up to the prefix, empty
# when LIRNDB_PC_DIR is absolute).
string(REGEX REPLACE "(.)/+$" "\\1" lirndb_pc_install_prefix "${CMAKE_INSTALL_PREFIX}")
if(lirndb_pc_install_prefix MATCHES "^/usr(/local)?$" OR LIRNDB_PC_UP STREQUAL "")
  set(LIRNDB_PC_PREFIX "${lirndb_pc_install_prefix}")
else()
  set(LIRNDB_PC_PREFIX "\${pcfiledir}/${LIRNDB_PC_UP}")
endif()
get_filename_component(lirndb_pc_build_dir "${LIRNDB_PC_TEMPLATE}" DIRECTORY)
configure_file("${LIRNDB_PC_TEMPLATE}" "${lirndb_pc_build_dir}/lirndb.pc" @ONLY)
if(IS_ABSOLUTE "${LIRNDB_PC_DIR}")
  set(lirndb_pc_destination "${LIRNDB_PC_DIR}")
else()
  set(lirndb_pc_destination "${CMAKE_INSTALL_PREFIX}/${LIRNDB_PC_DIR}")
endif()
file(INSTALL DESTINATION "${lirndb_pc_destination}" TYPE FILE FILES
     "${lirndb_pc_build_dir}/lirndb.pc")
