# Run by `cmake --install`: writes the service unit with the program of the
# prefix being installed into, which may differ from the one configure saw.
# Given: unit_template, unit_build_dir, unit_bindir, unit_dir (the last two
# relative to the prefix, or absolute).
foreach(dir IN ITEMS unit_bindir unit_dir)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(VELGOR_DRIVER_PROGRAM "${unit_bindir}/velgor-driver")
configure_file("${unit_template}" "${unit_build_dir}/installed/velgor-driver.service" @ONLY)
# file(INSTALL) adds DESTDIR and lists the file in install_manifest.txt.
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE
     FILES "${unit_build_dir}/installed/velgor-driver.service")
