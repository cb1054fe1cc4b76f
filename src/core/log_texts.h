// Every text the library logs. These are part of its contract: host programs and people read
// them (and older host programs parse them), so each stays byte for byte as it is here — a
// change is a change of the interface. The thresholds each is printed at are in core/log.h.
#pragma once

namespace usb_cam {

// Lifecycle.
constexpr char TXT_INIT_OK[] = "init OK !\n";
constexpr char TXT_EXIT_OK[] = "exit OK !\n";
constexpr char TXT_INIT_NO_BUFFER[] = "Cannot allocate buffer\n";
constexpr char TXT_INIT_NO_PRV_BUFFER[] = "Cannot allocate prv buffer\n";
constexpr char TXT_INIT_NO_PRV_BUFFER2[] = "Cannot allocate prv buffer2\n";

// Opening a camera.
constexpr char TXT_OPEN_FAILED[] = "libusb_open fail, return (%d)\n";
constexpr char TXT_GET_CONFIGURATION[] = "get configuration (%d)\n";
constexpr char TXT_SET_CONFIGURATION_FAILED[] = "set configuration %d return (%d)\n";
constexpr char TXT_CLAIM_FAILED[] = "claim_interface %d return (%d)\n";

// Transfers and exchanges.
constexpr char TXT_BULK_SEND_ERROR[] = "libusb_bulk_transfer send error: %d\n";
constexpr char TXT_BULK_RECV_ERROR[] = "libusb_bulk_transfer recv error: %d\n";
constexpr char TXT_SEND_FAILED[] = "Send failed\n";
constexpr char TXT_RECV_FAILED[] = "Recv failed\n";
constexpr char TXT_SEND_FLAG_FAILED[] = "Send flag failed\n";
constexpr char TXT_RECV_LENGTH_NG[] = "Recv length NG\n";
constexpr char TXT_RECV_ERROR_CHUNKS[] = "recv error, %d\n";

// Scan.
constexpr char TXT_DEV_LIST_CNT[] = "dev_list_cnt: %d\n";
constexpr char TXT_DEV_FOUND[] = "dev-%d: %04X:%04X, ConfigNum %d\n";
constexpr char TXT_CONFIGURATION[] = "Configuration-%d:\n";
constexpr char TXT_INTERFACE_ALT[] = "intf %d,alt %d, bInterfaceNumber %d\n";
constexpr char TXT_SN_IS[] = "%d# sn is %d\n";
constexpr char TXT_SET_SN[] = "set %d# sn %d \n";

// Images, the directory list and the camera's log.
constexpr char TXT_DATA_ERROR[] = "data error!\n";
constexpr char TXT_JPG_NAME[] = "strJpgName %s\n";
constexpr char TXT_NAME_PARTS[] = "=%s/%s/%s\n";
constexpr char TXT_PATH_TOO_LONG[] = "path too long under %s\n";
constexpr char TXT_OPEN_FILE_FAILED[] = "open %s failed!\n";
constexpr char TXT_WRITE_FILE_FAILED[] = "write %s failed!\n";
constexpr char TXT_SAVE_DONE[] = "save %s done \n";
constexpr char TXT_DIR_PARAM[] = "param = 0x%x\n";

// Firmware: the upgrade check.
constexpr char TXT_FW_MODEL_MISMATCH[] = "fw model[%s] != cam model[%s]\n";
constexpr char TXT_FW_FUNC_MISMATCH[] = "func num not same!\n";
constexpr char TXT_FW_UPGRADE[] = "upgrade!\n";
constexpr char TXT_FW_DEGRADE[] = "degrade!\n";
constexpr char TXT_FW_SAME[] = "version same!\n";

// Firmware: the file push.
constexpr char TXT_PUSH_FILE[] = "usb_bulk_send_file %s\n";
constexpr char TXT_PUSH_FILE_SIZE[] = "file_size = 0x%x\n";
constexpr char TXT_PUSH_TRANSFER_CNT[] = "transfer_cnt = %d\n";
constexpr char TXT_PUSH_HEADER_FAILED[] = "error! w len %d\n";
constexpr char TXT_PUSH_READ_ERROR[] = "read error, len 0x%x, cnt %d\n";
constexpr char TXT_PUSH_SEND_ERROR[] = "send error, len 0x%x, cnt %d\n";
constexpr char TXT_PUSH_ACK_FAILED[] = "%d:error! r len %d,transfer_cnt %d \n";
constexpr char TXT_PUSH_ACK_MISMATCH[] = "recv_len[%d] != send_len[%d]\n";
constexpr char TXT_PUSH_PROGRESS[] = "sent - %d%%\r";
constexpr char TXT_PUSH_DONE[] = "send done: %d%%\n";

}  // namespace usb_cam
