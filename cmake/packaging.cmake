# Debian packages from `cpack -G DEB` (scripts/packages.sh builds and checks them):
#   libusbcam0        the shared library and the udev rule
#   libusbcam-dev     the header, the .so link, usb_cam.pc and the CMake package
#   usbcam            the command-line program and its manual page
#   python3-usb-cam   the Python package (loads libusbcam0's library)
# Each carries its copyright file and a Debian changelog; the library's dependencies come from
# dpkg-shlibdeps, the packages' on each other at this exact version.
set(USB_CAM_MAINTAINER_EMAIL "maintainers@usb-cam.example.org")
set(USB_CAM_DEB_RELEASE 1)
set(USB_CAM_DEB_VERSION "${PROJECT_VERSION}-${USB_CAM_DEB_RELEASE}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME usb-cam)
set(CPACK_PACKAGE_VENDOR "The usb_cam developers")
set(CPACK_PACKAGE_CONTACT "The usb_cam developers <${USB_CAM_MAINTAINER_EMAIL}>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${USB_CAM_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# usbcam links libusb_cam.so.0 of this very build: dpkg-shlibdeps finds it here (libusbcam0's
# dependency is the component's own, at this exact version).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://usb-cam.example.org")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL library dev programs python)
set(CPACK_COMPONENT_DEV_DEPENDS library)
set(CPACK_COMPONENT_PROGRAMS_DEPENDS library)
set(CPACK_COMPONENT_PYTHON_DEPENDS library)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libusbcam0)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION
  "drive USB still cameras (vendor 2a2a, product 2626) through libusb
The usb_cam library drives up to five USB still cameras at once through libusb
1.0: it finds and numbers them, commands them, downloads their images, shows
their live view and pushes firmware, and serves virtual cameras for tests.

This package holds the shared library and the udev rule that gives the
logged-in user (and the plugdev group) access to the cameras.")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # libusbcam0 only: the one with a library
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libusbcam-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "drive USB still cameras through libusb - development files
The usb_cam library drives up to five USB still cameras at once through libusb
1.0.

This package holds the C header, usb_cam.pc for pkg-config and the CMake
package (find_package(usb_cam)).")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME usbcam)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION
  "command-line program for USB still cameras (vendor 2a2a)
usbcam lists the cameras, captures, pulls their images, shows their live view,
saves their logs and pushes firmware, for one camera or a rig of five, and
usbcam doctor tells what keeps a camera from working. --virtual N runs every
command on virtual cameras.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-usb-cam)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
  "drive USB still cameras from Python (usb_cam)
import usb_cam drives the cameras of the usb_cam library, or its virtual
cameras, through ctypes.")

# The Debian changelog and copyright file of each package.
string(TIMESTAMP USB_CAM_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(debian_dir ${CMAKE_BINARY_DIR}/debian)
foreach(pair library:libusbcam0 dev:libusbcam-dev programs:usbcam python:python3-usb-cam)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 component)
  list(GET pair 1 package)
  set(USB_CAM_COPYRIGHT_EXTRA "")
  if(component STREQUAL "programs")
    file(READ ${CMAKE_SOURCE_DIR}/cmake/debian/usbcam.copyright USB_CAM_COPYRIGHT_EXTRA)
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/copyright.in ${debian_dir}/${package}/copyright @ONLY)
  file(WRITE ${debian_dir}/${package}/changelog.Debian
    "${package} (${USB_CAM_DEB_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}: see CHANGELOG.md of usb_cam.\n\n"
    " -- The usb_cam developers <${USB_CAM_MAINTAINER_EMAIL}>  ${USB_CAM_DEB_DATE}\n")
  # gzip -9n: no name and no time in the archive, as Debian's policy asks.
  add_custom_command(OUTPUT ${debian_dir}/${package}/changelog.Debian.gz
    COMMAND gzip -9nkf ${debian_dir}/${package}/changelog.Debian
    DEPENDS ${debian_dir}/${package}/changelog.Debian VERBATIM)
  list(APPEND USB_CAM_DEB_CHANGELOGS ${debian_dir}/${package}/changelog.Debian.gz)
  install(FILES ${debian_dir}/${package}/copyright ${debian_dir}/${package}/changelog.Debian.gz
    DESTINATION share/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(usb_cam_deb_docs ALL DEPENDS ${USB_CAM_DEB_CHANGELOGS})

include(CPack)
