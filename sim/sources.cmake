# The test rig's own device beside the library's virtual cameras: a device that is not a camera
# (sim/camera/foreign_device.h). USB_CAM_SIM_DEVICE_SOURCES: everything a transport that is built
# apart from the library (the stand-in libusb DLL) compiles to serve devices: the virtual cameras
# (src/virtual/), the camera's formats they use (src/protocol/) and the foreign device. Included by
# sim/CMakeLists.txt, the stand-in libusb (sim/transport/standin) and the fuzzers.
include(${CMAKE_CURRENT_LIST_DIR}/../src/protocol/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../src/virtual/sources.cmake)
set(USB_CAM_SIM_RIG_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/camera/foreign_device.h
  ${CMAKE_CURRENT_LIST_DIR}/camera/camera_foreign.cpp)
set(USB_CAM_SIM_DEVICE_SOURCES ${USB_CAM_VIRTUAL_SOURCES} ${USB_CAM_PROTOCOL_SOURCES}
  ${USB_CAM_SIM_RIG_SOURCES})
