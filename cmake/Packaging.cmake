# The Debian package of the program: `cpack -G DEB` in the build folder writes
# tessary-folder-locker_<version>_<arch>.deb with the program, the command-line tool, the desktop
# entry, the icon and the two file types. The system's file triggers refresh the desktop's MIME
# and application databases when it is installed or removed.
if(NOT TESSARY_BUILD_APP)
    return()
endif()

set(CPACK_PACKAGE_NAME "tessary-folder-locker")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Tessary")
set(CPACK_PACKAGE_CONTACT "Tessary developers <tessary@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Locks folders and files into encrypted ZIP archives, and unlocks them again")
set(CPACK_PACKAGE_DESCRIPTION
    "Tessary Folder Locker packs a folder or a file into one encrypted ZIP archive beside it and
removes the original, and restores it later. The package holds the program, the tessary
command-line tool and the desktop integration (menu entry, icon, file types).")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Qt 6 base (Widgets, Gui, Core), libsodium and OpenSSL's libcrypto (libssl3 until Debian 12,
# libssl3t64 after the 64-bit time transition).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libqt6widgets6 (>= 6.2), libqt6gui6 (>= 6.2), libqt6core6 (>= 6.2), libsodium23, libssl3 | libssl3t64, libc6, libstdc++6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "shared-mime-info, desktop-file-utils")

include(CPack)
