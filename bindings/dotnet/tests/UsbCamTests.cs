// The .NET binding against the real library's virtual cameras: every call the layer makes goes
// through the P/Invoke declarations into libusb_cam (or usb_cam.dll). The faults hunted: a
// declaration whose types or convention do not match the export (wrong values, a corrupted stack,
// a crash), a buffer smaller than the header's size, a callback the garbage collector freed while
// registered, an exception of the wrong class for a failure's kind, a push that ignores its
// CancellationToken or reports progress out of order.
//
//     mono UsbCamTests.exe    (exit 0 when every test passed)
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Threading;
using UsbCam;

namespace UsbCam.Tests
{
    [AttributeUsage(AttributeTargets.Method)]
    internal sealed class TestAttribute : Attribute { }

    internal sealed class Failed : Exception
    {
        public Failed(string message) : base(message) { }
    }

    // Progress reported on the calling thread, in order (Progress<T> would post it elsewhere).
    internal sealed class Recorded : IProgress<long>
    {
        public readonly List<long> Values = new List<long>();
        public Action<long> Then;
        public void Report(long value)
        {
            Values.Add(value);
            Then?.Invoke(value);
        }
    }

    internal static class Program
    {
        private static string tmp;

        private static void Check(bool ok, string what)
        {
            if (!ok)
            {
                throw new Failed(what);
            }
        }

        private static void Equal<T>(T want, T got, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(want, got))
            {
                throw new Failed(what + ": wanted " + want + ", got " + got);
            }
        }

        private static TException Throws<TException>(Action action, string what) where TException : Exception
        {
            try
            {
                action();
            }
            catch (TException e)
            {
                if (e.GetType() != typeof(TException))
                {
                    throw new Failed(what + ": " + e.GetType().Name + " where " + typeof(TException).Name + " was wanted: " + e.Message);
                }
                return e;
            }
            catch (Exception e)
            {
                throw new Failed(what + ": " + e.GetType().Name + " where " + typeof(TException).Name + " was wanted: " + e.Message);
            }
            throw new Failed(what + ": no " + typeof(TException).Name);
        }

        // A firmware file the virtual cameras judge: the 1220-byte header (function number at 16,
        // model at 20, version at 84), then `body` bytes.
        private static string Firmware(string name, string version, int body = 65536)
        {
            var bytes = new byte[Constants.USB_CAM_FW_HEADER_SIZE + body];
            BitConverter.GetBytes(1).CopyTo(bytes, 16);
            System.Text.Encoding.ASCII.GetBytes("UCAM-S200").CopyTo(bytes, 20);
            System.Text.Encoding.ASCII.GetBytes(version).CopyTo(bytes, 84);
            for (int i = 0; i < body; ++i)
            {
                bytes[Constants.USB_CAM_FW_HEADER_SIZE + i] = (byte)(i % 251);
            }
            string path = Path.Combine(tmp, name);
            File.WriteAllBytes(path, bytes);
            return path;
        }

        [Test]
        private static void ScanFindsTheVirtualCamerasWithWhatTheyReport()
        {
            using (var lib = new Library(3))
            {
                var cams = lib.Scan();
                Equal("1,2,3", string.Join(",", cams.Select(c => c.Slot)), "slots");
                Equal("UCAM-S200", cams[0].Model, "model");
                Equal("2.1.0", cams[0].Version, "version of camera 1");
                Equal("2.2.0", cams[1].Version, "version of camera 2");
                Equal(3, cams[2].ImageCount, "images");
                Check(cams[0].FreePictures > 0, "free pictures");
                Equal(1, cams[0].CameraType, "camera type");
                Equal(Library.Version, Native.usb_cam_get_version() / 10000 + "." + Native.usb_cam_get_version() / 100 % 100 + "." + Native.usb_cam_get_version() % 100, "version text");
            }
        }

        [Test]
        private static void CaptureAddsAnImageAndDownloadBringsJpegs()
        {
            using (var lib = new Library(2))
            {
                var cam = lib.Scan()[1];
                int before = cam.ImageCount;
                cam.Capture();
                Equal(before + 1, cam.ImageCount, "image count after a capture");
                Check(cam.ImageReady, "an image is ready");
                var names = new HashSet<string>();
                for (int i = 0; i < before + 1; ++i)
                {
                    var image = cam.Download();
                    Check(image != null, "image " + i + " came");
                    Check(image.Item1.Length > 100 && image.Item1[0] == 0xFF && image.Item1[1] == 0xD8, "a JPEG");
                    Check(image.Item2.StartsWith("100-") && image.Item2.EndsWith(".JPG"), "short name " + image.Item2);
                    names.Add(image.Item2);
                }
                Equal(before + 1, names.Count, "each download another image");
                var entries = cam.DirectoryEntries();
                Equal(1, entries.Length, "one folder entry");
                Equal((100 << 16) | (before + 1), entries[0], "folder 100 with every image");
                string log = Path.Combine(tmp, "cam.log");
                cam.SaveLog(log);
                Check(new FileInfo(log).Length > 0, "the log was written");
            }
        }

        [Test]
        private static void CamerasFiredTogetherEachTakeAPicture()
        {
            using (var lib = new Library(3))
            {
                var cams = lib.Scan();
                int[] before = cams.Select(c => c.ImageCount).ToArray();
                Equal("0,0", string.Join(",", lib.CaptureTogether(cams[2], cams[0])), "both answered");
                Equal(before[0] + 1, cams[0].ImageCount, "camera 1 took one");
                Equal(before[1], cams[1].ImageCount, "camera 2 was not fired");
                Equal(before[2] + 1, cams[2].ImageCount, "camera 3 took one");
                Throws<UsbCamArgumentException>(() => lib.CaptureTogether(cams[0], cams[0]), "a camera named twice");

                // Armed for an instant 200 ms ahead: both fire after it, each offset from it.
                DateTimeOffset at = DateTimeOffset.UtcNow.AddMilliseconds(200);
                long[] offsets;
                Equal("0,0", string.Join(",", lib.CaptureTogetherAt(at, out offsets, cams[1], cams[0])), "both answered at the instant");
                long tookUs = (DateTimeOffset.UtcNow - at).Ticks / 10;
                Check(tookUs >= 0, "returned before the instant");
                foreach (long offset in offsets)
                {
                    Check(offset >= 0 && offset <= tookUs + 1000, "an offset from the instant: " + offset);
                }
                Equal(before[1] + 1, cams[1].ImageCount, "camera 2 took one at the instant");
                Throws<UsbCamArgumentException>(() => lib.CaptureTogetherAt(DateTimeOffset.UtcNow.AddSeconds(61), out offsets, cams[0]), "an instant more than 60 s ahead");
            }
        }

        [Test]
        private static void LiveViewIsACompleteBmp()
        {
            using (var lib = new Library(2))
            {
                var cams = lib.Scan();
                foreach (var cam in cams)
                {
                    byte[] bmp = cam.LiveViewBmp();
                    Check(bmp.Length > 54 && bmp[0] == 'B' && bmp[1] == 'M', "a BMP");
                    Equal(bmp.Length, BitConverter.ToInt32(bmp, 2), "the BMP's own size");
                    int width = BitConverter.ToInt32(bmp, 18);
                    Equal(320 + 16 * (cam.Slot - 1), width, "the width tells the cameras apart");
                    Equal(240, Math.Abs(BitConverter.ToInt32(bmp, 22)), "height");
                    Equal(54 + 240 * ((width * 3 + 3) & ~3), bmp.Length, "rows padded to four bytes");
                }
            }
        }

        [Test]
        private static void PushReportsProgressAndTheCameraTakesTheVersion()
        {
            string fw = Firmware("fw.bin", "2.1.3");
            long total = new FileInfo(fw).Length;
            using (var lib = new Library(3))
            {
                var cam = lib.Scan()[0];
                Equal(Upgrade.Newer, cam.CheckUpgrade(fw), "2.1.3 for 2.1.0");
                Equal(Upgrade.Older, lib.Scan()[1].CheckUpgrade(fw), "2.1.3 for 2.2.0");
                Equal(Upgrade.None, lib.Scan()[2].CheckUpgrade(fw), "2.1.3 for 2.1.3");
                var progress = new Recorded();
                cam.PushFile(fw, progress);
                Equal(0L, progress.Values.First(), "first report");
                Equal(total, progress.Values.Last(), "last report");
                for (int i = 1; i < progress.Values.Count; ++i)
                {
                    Check(progress.Values[i] - progress.Values[i - 1] == Math.Min(Constants.USB_CAM_PUSH_CHUNK, total - progress.Values[i - 1]), "one chunk a report");
                }
                Equal("2.1.3", cam.Version, "the camera took the version");
            }
        }

        [Test]
        private static void CancellationStopsThePushBeforeTheNextChunk()
        {
            string fw = Firmware("fw.bin", "2.1.3");
            using (var lib = new Library(1))
            {
                var cam = lib.Scan()[0];
                using (var source = new CancellationTokenSource())
                {
                    var progress = new Recorded { Then = done => { if (done >= 2 * Constants.USB_CAM_PUSH_CHUNK) source.Cancel(); } };
                    Throws<OperationCanceledException>(() => cam.PushFile(fw, progress, source.Token), "a cancelled push");
                    Equal(2L * Constants.USB_CAM_PUSH_CHUNK, progress.Values.Last(), "no chunk after the cancel");
                }
                Equal("2.1.0", cam.Version, "a cut push changes no version");
                var raising = new Recorded { Then = done => { if (done > 0) throw new InvalidOperationException("stop"); } };
                var e = Throws<CancelledException>(() => cam.PushFile(fw, raising), "a progress that throws");
                Equal(Constants.USB_CAM_E_CANCELLED, e.Code, "its kind");
                Equal(2, raising.Values.Count, "stopped at the first chunk");
            }
        }

        [Test]
        private static void EachFailureKindHasItsException()
        {
            string fw = Firmware("fw.bin", "2.1.3");
            using (var lib = new Library(4))
            {
                var cams = lib.Scan();
                cams[0].ArmFault(Fault.Unplug);
                Equal(Constants.USB_CAM_E_NO_CAMERA, Throws<NoCameraException>(() => cams[0].Capture(), "unplugged").Code, "its code");
                cams[1].ArmFault(Fault.Silent);
                var silent = Throws<TransferException>(() => GC.KeepAlive(cams[1].ImageCount), "silent");
                Check(silent.Reason.Contains("LIBUSB_ERROR_TIMEOUT"), "the reason names the timeout: " + silent.Reason);
                cams[2].ArmFault(Fault.RefusePush, 2);
                Throws<RefusedException>(() => cams[2].PushFile(fw), "a wrong acknowledgement");
                Throws<HostFileException>(() => cams[3].PushFile(Path.Combine(tmp, "no such file")), "a missing file");
                Throws<UsbCamArgumentException>(() => cams[3].PushFile(new string('n', 300)), "a name too long");
                Throws<HostFileException>(() => cams[3].SaveLog(Path.Combine(tmp, "no", "such", "dir", "x.log")), "a log where no folder is");

                // A camera call from inside the log callback is busy, and the callback survives
                // the collector while it is registered.
                var lines = new List<string>();
                Exception inside = null;
                lib.Log = (level, text) =>
                {
                    lines.Add(text);
                    if (inside == null)
                    {
                        try { GC.KeepAlive(cams[3].ImageCount); inside = new Failed("no exception inside the callback"); }
                        catch (Exception e) { inside = e; }
                    }
                };
                GC.Collect();
                GC.WaitForPendingFinalizers();
                lib.DebugLevel = 2;
                lib.Scan();
                lib.DebugLevel = 0;
                lib.Log = null;
                Check(lines.Count > 0 && lines[0].StartsWith("dev_list_cnt"), "log lines came: " + string.Join("|", lines));
                Check(inside is BusyException, "busy inside a callback, not " + inside);
            }
        }

        [Test]
        private static void ProbeDescribesEveryCamera()
        {
            using (var lib = new Library(2))
            {
                lib.Scan();
                string stack;
                var reports = lib.Probe(out stack, 500);
                Equal("virtual cameras", stack, "the USB stack");
                Equal(2, reports.Length, "two devices");
                for (int i = 0; i < 2; ++i)
                {
                    Equal(0x2A2A, reports[i].Vendor, "vendor");
                    Equal(0x2626, reports[i].Product, "product");
                    Equal(i + 1, reports[i].Slot, "slot");
                    Equal(0, reports[i].ClaimResult, "claims");
                    Equal(i + 1, reports[i].Sn, "its number");
                    Equal(i == 0 ? "2.1.0" : "2.2.0", reports[i].Version, "its version");
                    Equal("", reports[i].Reason, "no reason");
                }
            }
        }

        [Test]
        private static void OneLibraryAtATimeAndDisposedMeansClosed()
        {
            var lib = new Library(1);
            var cam = lib.Scan()[0];
            Throws<InvalidOperationException>(() => new Library(1), "a second library");
            lib.Dispose();
            lib.Dispose();
            Throws<ObjectDisposedException>(() => cam.Capture(), "a camera of a closed library");
            using (var again = new Library(1))
            {
                Equal(1, again.Scan().Count, "a library after the first");
            }
        }

        private static int Main()
        {
            tmp = Path.Combine(Path.GetTempPath(), "usbcam-dotnet-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(tmp);
            int failed = 0, run = 0;
            try
            {
                foreach (MethodInfo m in typeof(Program).GetMethods(BindingFlags.NonPublic | BindingFlags.Static))
                {
                    if (m.GetCustomAttribute<TestAttribute>() == null)
                    {
                        continue;
                    }
                    ++run;
                    try
                    {
                        m.Invoke(null, null);
                        Console.WriteLine("ok   " + m.Name);
                    }
                    catch (TargetInvocationException e)
                    {
                        ++failed;
                        Console.WriteLine("FAIL " + m.Name + ": " + e.InnerException.Message);
                    }
                }
            }
            finally
            {
                Directory.Delete(tmp, true);
            }
            Console.WriteLine(failed == 0 ? "dotnet: all " + run + " tests passed" : "dotnet: " + failed + " of " + run + " tests failed");
            return failed == 0 ? 0 : 1;
        }
    }
}
