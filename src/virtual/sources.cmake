# The virtual cameras the library serves (src/virtual/): the camera's side of the wire, its fault
# and record layer (the Tap every transport passes the host's calls through), and the lifelike
# camera stocked from it. Portable C++17 on the camera's formats (src/protocol/) alone, no USB
# stack. Part of the library's sources; the test rig's transports (sim/) build on it.
set(USB_CAM_VIRTUAL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/usb_peer.h
  ${CMAKE_CURRENT_LIST_DIR}/camera.h
  ${CMAKE_CURRENT_LIST_DIR}/camera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera_builders.h
  ${CMAKE_CURRENT_LIST_DIR}/camera_builders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault.h
  ${CMAKE_CURRENT_LIST_DIR}/fault.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tap.h
  ${CMAKE_CURRENT_LIST_DIR}/tap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_stamp.h
  ${CMAKE_CURRENT_LIST_DIR}/capture_stamp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_codes.h
  ${CMAKE_CURRENT_LIST_DIR}/usb_emulation.h
  ${CMAKE_CURRENT_LIST_DIR}/usb_emulation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/demo_stock.h
  ${CMAKE_CURRENT_LIST_DIR}/demo_stock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lifelike_camera.h
  ${CMAKE_CURRENT_LIST_DIR}/lifelike_camera.cpp)
