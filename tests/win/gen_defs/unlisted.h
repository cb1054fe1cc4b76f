/* A header with an export that cmake/usb_cam.ordinals-style lists lack (win_gen_defs_* tests). */
USB_CAM_API int USB_CAM_CALL usb_cam_a(void);
USB_CAM_API int USB_CAM_CALL usb_cam_b(int slot);
