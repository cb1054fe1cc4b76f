// A breach the layering check must find: an export whose body nothing guards.
extern "C" USB_CAM_API int USB_CAM_CALL usb_cam_throws(int slot) {
    return slot;
}
