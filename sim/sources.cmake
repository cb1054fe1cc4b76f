# The sources every transport builds the virtual devices from: the camera's side of the wire
# (sim/camera) and the fault and record layer the transports pass the host's calls through
# (sim/faults). Portable C++17, no USB stack. Included by sim/CMakeLists.txt, the stand-in libusb
# (sim/transport/standin) and the fuzzers.
set(USB_CAM_SIM_DEVICE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/camera/usb_peer.h
  ${CMAKE_CURRENT_LIST_DIR}/camera/camera.h
  ${CMAKE_CURRENT_LIST_DIR}/camera/camera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera/camera_builders.h
  ${CMAKE_CURRENT_LIST_DIR}/camera/camera_builders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera/foreign_device.h
  ${CMAKE_CURRENT_LIST_DIR}/camera/camera_foreign.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera/capture_stamp.h
  ${CMAKE_CURRENT_LIST_DIR}/camera/capture_stamp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults/fault.h
  ${CMAKE_CURRENT_LIST_DIR}/faults/fault.cpp
  ${CMAKE_CURRENT_LIST_DIR}/faults/tap.h
  ${CMAKE_CURRENT_LIST_DIR}/faults/tap.cpp)
