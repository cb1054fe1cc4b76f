// usb_cam for .NET: every export of include/usb_cam.h declared for P/Invoke (UsbCam.Native), and
// a small layer over them (Library, Camera, exceptions by error code, IProgress<long> and
// CancellationToken for a firmware push). C# 7.3 and .NET Framework 4.x or later, .NET Core,
// Mono; on Windows usb_cam.dll of the process's bitness, on Linux libusb_cam.so.0
// (UsbCam.dll.config maps the name for Mono).
//
// The exports are __stdcall on 32-bit Windows, so they and the two callbacks are declared
// CallingConvention.StdCall: on x64 (Windows and Linux) and ARM64 there is one calling
// convention and the attribute changes nothing. 32-bit processes on other systems, where the
// library's functions are cdecl, are refused at the first call (PlatformNotSupportedException).
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace UsbCam
{
    /// <summary>The header's sizes and codes (include/usb_cam.h), under the same names.</summary>
    public static class Constants
    {
        public const int USB_CAM_DATA_CAPACITY = 0x1C00000;
        public const int USB_CAM_BMP_CAPACITY = 921654;
        public const int USB_CAM_NAME_SIZE = 64;
        public const int USB_CAM_PACKAGE_HEADER_SIZE = 156;
        public const int USB_CAM_FW_HEADER_SIZE = 1220;
        public const int USB_CAM_DIR_MAX_ENTRIES = 655360;
        public const int USB_CAM_PUSH_CHUNK = 16384;

        public const int USB_CAM_OK = 0;
        public const int USB_CAM_E_NO_CAMERA = -1;
        public const int USB_CAM_E_HOST_FILE = -2;
        public const int USB_CAM_E_ARGUMENT = -3;
        public const int USB_CAM_E_TRANSFER = -4;
        public const int USB_CAM_E_REFUSED = -5;
        public const int USB_CAM_E_CANCELLED = -6;
        public const int USB_CAM_E_BUSY = -7;

        public const int USB_CAM_VIRTUAL_CLEAR = 0;
        public const int USB_CAM_VIRTUAL_UNPLUG = 1;
        public const int USB_CAM_VIRTUAL_SILENT = 2;
        public const int USB_CAM_VIRTUAL_REFUSE_PUSH = 3;
        public const int USB_CAM_VIRTUAL_SLOW = 4;
        public const int USB_CAM_VIRTUAL_BUTTON = 5;

        public const int USB_CAM_SERIAL = 0;
        public const int USB_CAM_PER_CAMERA = 1;

        public const int USB_CAM_PROBE_NOT_TRIED = 100;
        public const int USB_CAM_PROBE_REASON_SIZE = 256;

        /// <summary>Slots are numbered 1 to 5.</summary>
        public const int SlotCount = 5;
        /// <summary>The most a last-error text holds (511 characters and a zero).</summary>
        public const int LastErrorSize = 512;
    }

    /// <summary>usb_cam_device_report: one device of vendor 0x2A2A as usb_cam_probe_devices
    /// describes it.</summary>
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct DeviceReport
    {
        public int Bus;
        public int Address;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = Constants.USB_CAM_NAME_SIZE)]
        public string PortPath;
        public int SpeedKbps;
        public int Vendor;
        public int Product;
        public int Slot;
        public int OpenResult;
        public int Configuration;
        public int KernelDriver;
        public int DetachResult;
        public int ClaimResult;
        public int SnResult;
        public int Sn;
        public int VersionResult;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = Constants.USB_CAM_NAME_SIZE)]
        public string Version;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = Constants.USB_CAM_PROBE_REASON_SIZE)]
        public string Reason;
    }

    /// <summary>The exports, one declaration each, exactly as include/usb_cam.h declares them:
    /// text buffers are byte arrays of the header's sizes, paths are passed as UTF-8 (Mono) or
    /// the ANSI code page (Windows), results are the exports' own codes.</summary>
    public static class Native
    {
        public const string LibraryName = "usb_cam";

        /// <summary>usb_cam_log_fn: one log line (level 1 errors, 2 progress, 3 detail).</summary>
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate void LogFn(IntPtr user, int level, IntPtr text);

        /// <summary>usb_cam_progress_fn: bytes acknowledged of the total; nonzero stops the
        /// push.</summary>
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        public delegate int ProgressFn(IntPtr user, long done, long total);

        // Lifecycle and diagnostics
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_func_init();
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern void usb_cam_func_exit();
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_debug_level(int level);

        // Discovery
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_scan_devices([Out] int[] slots);

        // Control
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_capture(int slot);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_exposure_param(int slot, int exposure_1, int exposure_2);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_format_card(int slot);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_shut_down(int slot);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_reboot(int slot);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_prepare_img(int slot, int value, int num_1, int num_2);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_clean_img_all(int slot);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_clean_img(int slot, int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_clean_img_idx_cnt(int slot, int idx, int cnt);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_host_link(int slot, int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_msh_param(int slot, int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_msh_save(int slot, int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_msh_cnt(int slot, int value);

        // Status
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_img_cnt(int slot, ref int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_free_pic_cnt(int slot, ref int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_img_ready(int slot, ref int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_cam_type(int slot, ref int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_msh_cnt(int slot, ref int value);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_exposure_param(int slot, ref int exposure_1, ref int exposure_2);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_dev_ver(int slot, [Out] byte[] ver);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_model(int slot, [Out] byte[] model);

        // Images
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_img_package(int slot, [Out] byte[] pkg);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_img_data(int slot, [Out] byte[] data, ref int size, [Out] byte[] name);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_img_file(int slot, [MarshalAs(UnmanagedType.LPStr)] string dir, [Out] byte[] name);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_parse_img_header([In] byte[] pkg, ref int hdr_size, ref int img_size, [Out] byte[] name);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_img_dir_info(int slot, ref int dir_cnt, [Out] int[] dir_items);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_log_file(int slot, [MarshalAs(UnmanagedType.LPStr)] string path);

        // Live view
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_liveview_frame(int slot, [Out] byte[] bmp, ref int bmp_len);

        // Firmware
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_check_upgrade(int slot, [MarshalAs(UnmanagedType.LPStr)] string dir, [MarshalAs(UnmanagedType.LPStr)] string name);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_system_upgrade(int slot, [MarshalAs(UnmanagedType.LPStr)] string dir, [MarshalAs(UnmanagedType.LPStr)] string name);

        // Host integration
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_get_version();
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_log_callback(LogFn fn, IntPtr user);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_last_error([Out] byte[] text, int capacity);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_push_file(int slot, [MarshalAs(UnmanagedType.LPStr)] string dir, [MarshalAs(UnmanagedType.LPStr)] string name, ProgressFn progress, IntPtr user);

        // Virtual cameras
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_use_virtual_cameras(int count, [MarshalAs(UnmanagedType.LPStr)] string dir);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_virtual_fault(int slot, int fault, int after);

        // The kind of the last failure
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_last_error_code();

        // Concurrency and the synchronized trigger
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_concurrency(int mode);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_capture_slots([In] int[] slots, int count, [Out] int[] results, [Out] long[] sent_us);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_capture_slots_at([In] int[] slots, int count, [Out] int[] results, [Out] long[] offset_us, long fire_at_us);
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_set_virtual_link_rate(int mb_per_s);

        // Diagnosis
        [DllImport(LibraryName, CallingConvention = CallingConvention.StdCall)]
        public static extern int usb_cam_probe_devices([Out] byte[] stack, [In, Out] DeviceReport[] reports, int capacity, int timeout_ms);

        /// <summary>The text of a zero-terminated buffer the library filled.</summary>
        public static string Text(byte[] buffer)
        {
            int n = Array.IndexOf(buffer, (byte)0);
            return Encoding.UTF8.GetString(buffer, 0, n < 0 ? buffer.Length : n);
        }

        /// <summary>This thread's reason for its last failed call ("" after a success).</summary>
        public static string LastError()
        {
            var text = new byte[Constants.LastErrorSize];
            usb_cam_last_error(text, text.Length);
            return Text(text);
        }

        internal static void CheckPlatform()
        {
            if (IntPtr.Size == 4 && Environment.OSVersion.Platform != PlatformID.Win32NT)
            {
                throw new PlatformNotSupportedException(
                    "usb_cam's functions are __stdcall only on 32-bit Windows: a 32-bit process " +
                    "on another system cannot call them through these declarations");
            }
        }
    }

    /// <summary>A failed call: the library's result, its kind (a USB_CAM_E_* code) and its
    /// reason (usb_cam_last_error).</summary>
    public class UsbCamException : Exception
    {
        public UsbCamException(string function, int result, int code, string reason)
            : base(function + " failed (" + result + ")" + (reason.Length > 0 ? ": " + reason : ""))
        {
            Function = function;
            Result = result;
            Code = code;
            Reason = reason;
        }

        /// <summary>The export that failed.</summary>
        public string Function { get; }
        /// <summary>What the export returned.</summary>
        public int Result { get; }
        /// <summary>The kind: one of the USB_CAM_E_* codes.</summary>
        public int Code { get; }
        /// <summary>The library's words for it.</summary>
        public string Reason { get; }

        /// <summary>The exception of the failure the thread recorded last: its kind from
        /// usb_cam_last_error_code (fallback when the library recorded none).</summary>
        public static UsbCamException Last(string function, int result, int fallback)
        {
            int code = Native.usb_cam_last_error_code();
            if (code == 0)
            {
                code = fallback;
            }
            string reason = Native.LastError();
            switch (code)
            {
                case Constants.USB_CAM_E_NO_CAMERA: return new NoCameraException(function, result, code, reason);
                case Constants.USB_CAM_E_HOST_FILE: return new HostFileException(function, result, code, reason);
                case Constants.USB_CAM_E_ARGUMENT: return new UsbCamArgumentException(function, result, code, reason);
                case Constants.USB_CAM_E_TRANSFER: return new TransferException(function, result, code, reason);
                case Constants.USB_CAM_E_REFUSED: return new RefusedException(function, result, code, reason);
                case Constants.USB_CAM_E_CANCELLED: return new CancelledException(function, result, code, reason);
                case Constants.USB_CAM_E_BUSY: return new BusyException(function, result, code, reason);
                default: return new UsbCamException(function, result, code, reason);
            }
        }
    }

    /// <summary>No camera in the slot, or it could not be opened (scan again).</summary>
    public class NoCameraException : UsbCamException
    {
        public NoCameraException(string f, int r, int c, string why) : base(f, r, c, why) { }
    }
    /// <summary>A file on this computer could not be opened, read or written.</summary>
    public class HostFileException : UsbCamException
    {
        public HostFileException(string f, int r, int c, string why) : base(f, r, c, why) { }
    }
    /// <summary>An argument the library refused (a path or name too long, a file too large).</summary>
    public class UsbCamArgumentException : UsbCamException
    {
        public UsbCamArgumentException(string f, int r, int c, string why) : base(f, r, c, why) { }
    }
    /// <summary>The camera did not answer: a request, reply, data or acknowledgement failed.</summary>
    public class TransferException : UsbCamException
    {
        public TransferException(string f, int r, int c, string why) : base(f, r, c, why) { }
    }
    /// <summary>The camera answered, but not as the protocol requires.</summary>
    public class RefusedException : UsbCamException
    {
        public RefusedException(string f, int r, int c, string why) : base(f, r, c, why) { }
    }
    /// <summary>A push stopped by its progress callback (not by a CancellationToken, which
    /// throws OperationCanceledException).</summary>
    public class CancelledException : UsbCamException
    {
        public CancelledException(string f, int r, int c, string why) : base(f, r, c, why) { }
    }
    /// <summary>Called from inside one of the library's callbacks on the same thread.</summary>
    public class BusyException : UsbCamException
    {
        public BusyException(string f, int r, int c, string why) : base(f, r, c, why) { }
    }

    /// <summary>What a firmware file is for a camera (usb_cam_check_upgrade).</summary>
    public enum Upgrade
    {
        /// <summary>Unsuitable, the same version, unreadable, or the camera not reached.</summary>
        None = 0,
        /// <summary>Suits the camera and is newer.</summary>
        Newer = 1,
        /// <summary>Suits the camera and is older.</summary>
        Older = -1,
    }

    /// <summary>A fault a host's own tests arm on a virtual camera.</summary>
    public enum Fault
    {
        Clear = Constants.USB_CAM_VIRTUAL_CLEAR,
        Unplug = Constants.USB_CAM_VIRTUAL_UNPLUG,
        Silent = Constants.USB_CAM_VIRTUAL_SILENT,
        RefusePush = Constants.USB_CAM_VIRTUAL_REFUSE_PUSH,
        Slow = Constants.USB_CAM_VIRTUAL_SLOW,
        Button = Constants.USB_CAM_VIRTUAL_BUTTON,
    }

    /// <summary>The library, initialised for as long as this object lives: one per process at
    /// a time. Dispose (or using) releases it; its log callback, if any, is removed
    /// first.</summary>
    public sealed class Library : IDisposable
    {
        private static readonly object Gate = new object();
        private static Library open;
        // The delegate the library holds: kept here while it is registered, so the garbage
        // collector never frees the thunk the library calls.
#pragma warning disable 0414  // held, never read: its being referenced is the point
        private Native.LogFn logThunk;
#pragma warning restore 0414
        private Action<int, string> logTarget;
        private byte[] dataBuffer;
        private bool disposed;

        private readonly bool choseCameras;

        /// <summary>Initialises the library: over `virtualCameras` (1 to 5) virtual cameras
        /// (their JPEGs from virtualDir/1 to /5 when given), over the USB bus for 0, and as the
        /// environment says when null (USB_CAM_VIRTUAL_CAMERAS, else the USB bus).</summary>
        public Library(int? virtualCameras = null, string virtualDir = null)
        {
            Native.CheckPlatform();
            lock (Gate)
            {
                if (open != null)
                {
                    throw new InvalidOperationException("a usb_cam Library is open already");
                }
                if (virtualCameras.HasValue)
                {
                    int chosen = Native.usb_cam_use_virtual_cameras(virtualCameras.Value, virtualDir);
                    if (chosen != Constants.USB_CAM_OK)
                    {
                        throw UsbCamException.Last("usb_cam_use_virtual_cameras", chosen, chosen);
                    }
                    choseCameras = true;
                }
                int rc;
                rc = Native.usb_cam_func_init();
                if (rc != 0)
                {
                    throw UsbCamException.Last("usb_cam_func_init", rc, Constants.USB_CAM_E_NO_CAMERA);
                }
                open = this;
            }
        }

        /// <summary>The library's version, such as "0.2.0".</summary>
        public static string Version
        {
            get
            {
                int v = Native.usb_cam_get_version();
                return (v / 10000) + "." + (v / 100 % 100) + "." + (v % 100);
            }
        }

        /// <summary>The log level: 0 silent, 1 errors, 2 progress, 3 detail.</summary>
        public int DebugLevel
        {
            set { Native.usb_cam_set_debug_level(value); }
        }

        /// <summary>Receives every log line (level, text) instead of standard output; null
        /// gives standard output back.</summary>
        public Action<int, string> Log
        {
            get { return logTarget; }
            set
            {
                if (value == null)
                {
                    Native.usb_cam_set_log_callback(null, IntPtr.Zero);
                    logThunk = null;
                    logTarget = null;
                    return;
                }
                logTarget = value;
                var thunk = new Native.LogFn((user, level, text) =>
                {
                    var target = logTarget;
                    if (target != null)
                    {
                        target(level, Marshal.PtrToStringAnsi(text) ?? "");
                    }
                });
                Native.usb_cam_set_log_callback(thunk, IntPtr.Zero);
                logThunk = thunk;
            }
        }

        /// <summary>Finds the cameras, sets their clocks and numbers them.</summary>
        public IReadOnlyList<Camera> Scan()
        {
            CheckOpen();
            var slots = new int[Constants.SlotCount];
            int n = Native.usb_cam_scan_devices(slots);
            var cameras = new List<Camera>();
            for (int i = 0; i < n; ++i)
            {
                cameras.Add(new Camera(this, slots[i]));
            }
            return cameras;
        }

        /// <summary>The reason the last scan left cameras out ("" when it left none): read it
        /// straight after Scan.</summary>
        public static string LastError => Native.LastError();

        /// <summary>Every device of vendor 0x2A2A, each taken through a session's steps
        /// (usb_cam_probe_devices); the USB stack's name and version in stack.</summary>
        public DeviceReport[] Probe(out string stack, int timeoutMs = 2000)
        {
            CheckOpen();
            var text = new byte[Constants.USB_CAM_NAME_SIZE];
            var reports = new DeviceReport[16];
            int n = Native.usb_cam_probe_devices(text, reports, reports.Length, timeoutMs);
            if (n < 0)
            {
                throw UsbCamException.Last("usb_cam_probe_devices", n, n);
            }
            stack = Native.Text(text);
            var found = new DeviceReport[Math.Min(n, reports.Length)];
            Array.Copy(reports, found, found.Length);
            return found;
        }

        /// <summary>Fires the cameras together (usb_cam_capture_slots): each one's result as
        /// Camera.Capture's export gives it (0 answered, -1 not sent, -2 no answer, -99 no
        /// camera).</summary>
        public int[] CaptureTogether(params Camera[] cameras)
        {
            CheckOpen();
            var slots = new int[cameras.Length];
            for (int i = 0; i < slots.Length; ++i)
            {
                slots[i] = cameras[i].Slot;
            }
            var results = new int[Math.Max(slots.Length, 1)];
            int rc = Native.usb_cam_capture_slots(slots, slots.Length, results, null);
            if (rc < 0)
            {
                throw UsbCamException.Last("usb_cam_capture_slots", rc, rc);
            }
            Array.Resize(ref results, slots.Length);
            return results;
        }

        /// <summary>Arms the cameras (opened and claimed) and fires them together at an instant of
        /// this computer's clock, at most 60 s ahead (usb_cam_capture_slots_at): each one's result
        /// as CaptureTogether gives it, and in offsetsUs the microseconds from the instant to its
        /// request's completion (-1 when its request did not go out). An instant already past
        /// fires at once; the offsets show how late.</summary>
        public int[] CaptureTogetherAt(DateTimeOffset at, out long[] offsetsUs, params Camera[] cameras)
        {
            CheckOpen();
            var slots = new int[cameras.Length];
            for (int i = 0; i < slots.Length; ++i)
            {
                slots[i] = cameras[i].Slot;
            }
            var results = new int[Math.Max(slots.Length, 1)];
            var offsets = new long[Math.Max(slots.Length, 1)];
            long atUs = (at.UtcTicks - DateTimeOffset.FromUnixTimeSeconds(0).UtcTicks) / 10;
            int rc = Native.usb_cam_capture_slots_at(slots, slots.Length, results, offsets, atUs);
            if (rc < 0)
            {
                throw UsbCamException.Last("usb_cam_capture_slots_at", rc, rc);
            }
            Array.Resize(ref results, slots.Length);
            Array.Resize(ref offsets, slots.Length);
            offsetsUs = offsets;
            return results;
        }

        /// <summary>The camera in a slot, without asking it anything.</summary>
        public Camera Camera(int slot)
        {
            CheckOpen();
            return new Camera(this, slot);
        }

        internal byte[] DataBuffer => dataBuffer ?? (dataBuffer = new byte[Constants.USB_CAM_DATA_CAPACITY]);

        internal void CheckOpen()
        {
            if (disposed)
            {
                throw new ObjectDisposedException(nameof(Library));
            }
        }

        public void Dispose()
        {
            lock (Gate)
            {
                if (disposed)
                {
                    return;
                }
                disposed = true;
                Native.usb_cam_set_log_callback(null, IntPtr.Zero);
                Native.usb_cam_func_exit();
                if (choseCameras)
                {
                    Native.usb_cam_use_virtual_cameras(0, null);  // the next Library starts on the bus
                }
                logThunk = null;
                logTarget = null;
                open = null;
            }
        }
    }

    /// <summary>The camera in one slot. Every property asks the camera when read; a failure
    /// throws the UsbCamException subclass of its kind.</summary>
    public sealed class Camera
    {
        private readonly Library library;

        internal Camera(Library library, int slot)
        {
            this.library = library;
            Slot = slot;
        }

        public int Slot { get; }

        public override string ToString() => "camera in slot " + Slot;

        // The one-command exports' results: 0 answered; -1 not sent; -2 no answer; -99 no camera.
        private static void CheckCommand(string function, int rc)
        {
            if (rc != 0)
            {
                throw UsbCamException.Last(function, rc,
                    rc == -99 ? Constants.USB_CAM_E_NO_CAMERA : Constants.USB_CAM_E_TRANSFER);
            }
        }

        private delegate int Getter(int slot, ref int value);

        private int Ask(string function, Getter get)
        {
            library.CheckOpen();
            int value = 0;
            CheckCommand(function, get(Slot, ref value));
            return value;
        }

        private string AskText(string function, Func<int, byte[], int> get)
        {
            library.CheckOpen();
            var text = new byte[Constants.USB_CAM_NAME_SIZE];
            CheckCommand(function, get(Slot, text));
            return Native.Text(text);
        }

        public string Model => AskText("usb_cam_get_model", Native.usb_cam_get_model);
        public string Version => AskText("usb_cam_get_dev_ver", Native.usb_cam_get_dev_ver);
        public int ImageCount => Ask("usb_cam_get_img_cnt", Native.usb_cam_get_img_cnt);
        public int FreePictures => Ask("usb_cam_get_free_pic_cnt", Native.usb_cam_get_free_pic_cnt);
        public bool ImageReady => Ask("usb_cam_get_img_ready", Native.usb_cam_get_img_ready) != 0;
        public int CameraType => Ask("usb_cam_get_cam_type", Native.usb_cam_get_cam_type);

        /// <summary>Takes a picture.</summary>
        public void Capture()
        {
            library.CheckOpen();
            CheckCommand("usb_cam_set_capture", Native.usb_cam_set_capture(Slot));
        }

        /// <summary>The camera's next image: its bytes and the camera's short name for it
        /// ("100-0001.JPG"); null when the camera sent no image.</summary>
        public Tuple<byte[], string> Download()
        {
            library.CheckOpen();
            byte[] buffer = library.DataBuffer;
            int size = 0;
            var name = new byte[Constants.USB_CAM_NAME_SIZE];
            int rc = Native.usb_cam_get_img_data(Slot, buffer, ref size, name);
            if (rc < 0)
            {
                throw UsbCamException.Last("usb_cam_get_img_data", rc, Constants.USB_CAM_E_NO_CAMERA);
            }
            if (rc == 0)
            {
                int code = Native.usb_cam_last_error_code();
                if (code != 0)
                {
                    throw UsbCamException.Last("usb_cam_get_img_data", rc, code);
                }
                return null;  // the camera holds no image
            }
            var data = new byte[size];
            Buffer.BlockCopy(buffer, 0, data, 0, size);
            return Tuple.Create(data, Native.Text(name));
        }

        /// <summary>One live-view frame as a complete 24-bit BMP; an empty array when the camera
        /// sent no frame.</summary>
        public byte[] LiveViewBmp()
        {
            library.CheckOpen();
            var bmp = new byte[Constants.USB_CAM_BMP_CAPACITY];
            int length = 0;
            int rc = Native.usb_cam_get_liveview_frame(Slot, bmp, ref length);
            if (rc != 0)
            {
                throw UsbCamException.Last("usb_cam_get_liveview_frame", rc, Constants.USB_CAM_E_NO_CAMERA);
            }
            if (length == 0 && Native.usb_cam_last_error_code() != 0)
            {
                throw UsbCamException.Last("usb_cam_get_liveview_frame", rc, Constants.USB_CAM_E_TRANSFER);
            }
            var frame = new byte[length];
            Buffer.BlockCopy(bmp, 0, frame, 0, length);
            return frame;
        }

        /// <summary>The camera's image directory entries, sorted.</summary>
        public int[] DirectoryEntries()
        {
            library.CheckOpen();
            int count = 0;
            int rc = Native.usb_cam_get_img_dir_info(Slot, ref count, null);
            if (rc != 0)
            {
                throw UsbCamException.Last("usb_cam_get_img_dir_info", rc, Constants.USB_CAM_E_TRANSFER);
            }
            var items = new int[Math.Max(count, 1)];
            rc = Native.usb_cam_get_img_dir_info(Slot, ref count, items);
            if (rc != 0)
            {
                throw UsbCamException.Last("usb_cam_get_img_dir_info", rc, Constants.USB_CAM_E_TRANSFER);
            }
            Array.Resize(ref items, count);
            return items;
        }

        /// <summary>Saves the camera's log to path.</summary>
        public void SaveLog(string path)
        {
            library.CheckOpen();
            int rc = Native.usb_cam_get_log_file(Slot, path);
            if (rc != 0)
            {
                throw UsbCamException.Last("usb_cam_get_log_file", rc,
                    rc == -1 ? Constants.USB_CAM_E_NO_CAMERA : rc == -3 ? Constants.USB_CAM_E_HOST_FILE : Constants.USB_CAM_E_TRANSFER);
            }
        }

        /// <summary>What a firmware file is for this camera.</summary>
        public Upgrade CheckUpgrade(string path)
        {
            library.CheckOpen();
            return (Upgrade)Math.Sign(Native.usb_cam_check_upgrade(Slot, null, path));
        }

        /// <summary>Pushes a file (a firmware file becomes the camera's version) in acknowledged
        /// 16 KiB chunks. progress receives the bytes acknowledged so far; a cancelled token
        /// stops the push before the next chunk and throws OperationCanceledException.</summary>
        public void PushFile(string path, IProgress<long> progress = null,
                             CancellationToken cancel = default(CancellationToken))
        {
            library.CheckOpen();
            Exception fromCallback = null;
            Native.ProgressFn callback = (user, done, total) =>
            {
                try
                {
                    if (progress != null)
                    {
                        progress.Report(done);
                    }
                    return cancel.IsCancellationRequested ? 1 : 0;
                }
                catch (Exception e)
                {
                    fromCallback = e;  // never thrown through the library: it stops the push
                    return 1;
                }
            };
            int rc = Native.usb_cam_push_file(Slot, null, path, callback, IntPtr.Zero);
            GC.KeepAlive(callback);
            if (rc == Constants.USB_CAM_OK)
            {
                return;
            }
            if (rc == Constants.USB_CAM_E_CANCELLED && fromCallback != null)
            {
                throw new CancelledException("usb_cam_push_file", rc, rc, fromCallback.Message);
            }
            if (rc == Constants.USB_CAM_E_CANCELLED && cancel.IsCancellationRequested)
            {
                throw new OperationCanceledException(Native.LastError(), cancel);
            }
            throw UsbCamException.Last("usb_cam_push_file", rc, rc);
        }

        /// <summary>Arms a fault on this virtual camera (for a host's own tests).</summary>
        public void ArmFault(Fault fault, int after = 0)
        {
            library.CheckOpen();
            int rc = Native.usb_cam_virtual_fault(Slot, (int)fault, after);
            if (rc != Constants.USB_CAM_OK)
            {
                throw UsbCamException.Last("usb_cam_virtual_fault", rc, rc);
            }
        }
    }
}
