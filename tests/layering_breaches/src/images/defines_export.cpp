// A breach the layering check must find: an export defined outside src/api/.
extern "C" USB_CAM_API int USB_CAM_CALL usb_cam_count(int slot) {
    return slot;
}
