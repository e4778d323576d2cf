# cpack -G DEB: a Debian package of what `cmake --install` lays out, under /usr,
# and the files Debian asks of every package; its dependencies read off the
# binary by dpkg-shlibdeps. scripts/package builds it with Debian's flags.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zimflash)
set(CPACK_PACKAGE_VENDOR "zimflash maintainers")
set(CPACK_PACKAGE_CONTACT "zimflash maintainers <maintainers@users.noreply.c-seed-7fb6dde7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write and verify a firmware image in a USB device's serial flash")
# CPack keeps the line breaks and does not wrap.
set(CPACK_PACKAGE_DESCRIPTION "\
zimflash writes a merged firmware image into the serial flash of a USB
device with vendor id 0x05A9, reads the written region back and compares
checksums. A device found in boot identity first receives the boot program
from the front of the image. An update exits with status 0 only when the
flash verified. A udev rule gives the user at the seat and the plugdev group
access to the device, so that the tool runs without sudo. zimflash-ship
stores the stations' result records in PostgreSQL, each record once.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libusb's entry is the version the build asks pkg-config for, 1.0.22:
# dpkg-shlibdeps alone would name the oldest whose symbols the binary's calls
# have (1.0.16). packaging/deb_stage.cmake gives it as debian/shlibs.local.
set(CPACK_ZIMFLASH_LIBUSB_MIN ${ZIMFLASH_LIBUSB_MIN})
set(CPACK_STRIP_FILES ON)
# The lock directory is made at boot by the tmpfiles entry; the postinst
# makes it at once. The maintainer scripts stop the station on removal and
# restart it on upgrade, as dh_installsystemd's do.
# The service's options file is the site's: an upgrade keeps its changes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm
  ${CMAKE_CURRENT_LIST_DIR}/postrm ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The compressed man page, copyright, changelog, lintian overrides and the
# service's options file are added on cpack's staging tree, by
# packaging/deb_stage.cmake.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_stage.cmake)
set(CPACK_ZIMFLASH_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CPACK_ZIMFLASH_OBJCOPY ${CMAKE_OBJCOPY})
include(CPack)
