# Run by cpack on its staging tree before it builds the .deb: what Debian asks
# of a binary package beyond what `cmake --install` lays out, done as debhelper
# does it, so that a plain install stays as it is.
set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
set(sources "${CPACK_ZIMFLASH_PACKAGING_DIR}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${status}")
  endif()
endfunction()

# place <source file> <packaged path>: a plain file, mode 0644, in directories
# of mode 0755 whatever the umask.
function(place source target)
  get_filename_component(dir "${target}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(COPY_FILE "${source}" "${target}")
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# Without a name or a time stamp in the header (-n), the same sources give the
# same package bytes.
function(compress file)
  run(gzip -9nf "${file}")
endfunction()

file(GLOB pages "${usr}/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
  compress("${page}")
endforeach()

place("${sources}/copyright" "${doc}/copyright")
place("${sources}/changelog" "${doc}/changelog")
compress("${doc}/changelog")
place("${sources}/lintian-overrides" "${usr}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")
# Outside the prefix: a site's settings, a conffile, which `cmake --install`
# leaves to the site.
place("${sources}/zimflash-station.default" "${CPACK_TEMPORARY_DIRECTORY}/etc/default/zimflash-station")
place("${sources}/zimflash-ship.default" "${CPACK_TEMPORARY_DIRECTORY}/etc/default/zimflash-ship")

# strip keeps the compiler's version string; dh_strip drops it too.
file(GLOB programs "${usr}/bin/*")
foreach(program IN LISTS programs)
  run("${CPACK_ZIMFLASH_OBJCOPY}" --remove-section=.comment "${program}")
endforeach()

# dpkg-shlibdeps, run by cpack in the staging tree, takes debian/shlibs.local
# before any symbols file: libusb's entry names the version the build asked
# for. cpack removes debian/ once it has the list.
file(WRITE "${CPACK_TEMPORARY_DIRECTORY}/debian/shlibs.local"
     "libusb-1.0 0 libusb-1.0-0 (>= 2:${CPACK_ZIMFLASH_LIBUSB_MIN})\n")
