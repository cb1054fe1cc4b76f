# The camera's formats: the command block and the command table, image packages and their names,
# directory entries and their sort, the firmware header, the colour conversion and the BMP, the
# live-view frame header. Portable C++17 on the standard library alone. Included by the top-level
# CMakeLists.txt (the usb_cam_protocol target) and the fuzzers.
set(USB_CAM_PROTOCOL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/cmd_block.h
  ${CMAKE_CURRENT_LIST_DIR}/commands.h
  ${CMAKE_CURRENT_LIST_DIR}/img_name.h
  ${CMAKE_CURRENT_LIST_DIR}/img_name.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dir_sort.h
  ${CMAKE_CURRENT_LIST_DIR}/dir_sort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fw_header.h
  ${CMAKE_CURRENT_LIST_DIR}/fw_header.cpp
  ${CMAKE_CURRENT_LIST_DIR}/yuv_bgr.h
  ${CMAKE_CURRENT_LIST_DIR}/yuv_bgr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/liveview_frame.h)
